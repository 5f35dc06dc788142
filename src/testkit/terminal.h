#pragma once
// Whether the process's standard output is a terminal (colour "auto" colours only then).
// POSIX: terminal_posix.cpp; Windows: terminal_win32.cpp.

namespace testkit {

bool stdout_is_terminal() noexcept;

}  // namespace testkit
