#pragma once
// The child the process tests start: `platform_test_child MODE [ARG...]`, one behaviour a mode.
// platform_test_child.cpp holds the modes every system shares; each platform's file supplies
// the entry point, the raw stream and environment calls, and the modes only it has.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform_test_child {

// Per platform. Write every byte to standard output (1) or error (2), or exit with 90.
void write_stream(int stream, std::string_view bytes);
// Per platform. Reads standard input to its end, or exits with 91.
std::string read_stdin();
// Per platform. Closes standard input, so that the parent's writes fail.
void close_stdin();
// Per platform. The variable's value; none when unset (an empty value is still set).
std::optional<std::string> env_value(const std::string& name);
// Per platform. Runs a mode only this platform has; none when it has no such mode.
std::optional<int> run_platform_mode(std::string_view mode, const std::vector<std::string>& args);

// Runs `args` (the mode first, then its arguments); returns the exit code.
int run(const std::vector<std::string>& args);

}  // namespace platform_test_child
