#pragma once
// The one rule for "this program is kiv", used wherever kiv must tell its own hook entries and
// command lines from other tools': the settings editor and the walk to a session's owner.
// Wrapper scripts such as kiv-notify or kiv-with-env are other programs.
#include <string_view>

namespace kiv {

// The last component of a program path, either separator: "C:\tools\kiv.exe" gives "kiv.exe".
std::string_view program_file_name(std::string_view program);

// True when `program` (a path or a bare name) is kiv: its file name, less ".exe" and taken
// without case, is "kiv", "kiv-" followed by a version ("kiv-0.3"), or the name of the kiv that
// is running (`own_name`, so a renamed copy knows its own entries).
bool is_kiv_program(std::string_view program, std::string_view own_name);

}  // namespace kiv
