#pragma once
// A command kiv tells the model (how to send, how to reply) is run by the host's shell tool, so it
// names kiv by the path the hooks run, quoted for that tool's shell: kiv is often not on PATH.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

enum class ToolShell {
  kPosix,       // bash or sh: on POSIX, and on Windows with Git Bash
  kPowerShell,  // the host's Windows build without Git Bash
};

// What the host's search for Git Bash reads: environment variables, and whether a file exists.
struct ShellProbe {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<bool(const std::string& path)> exists;
};

// Whether the host's Windows build finds Git Bash, searched as it does: the file that
// CLAUDE_CODE_GIT_BASH_PATH names when it is called bash or sh (.exe) and exists; else Git's two
// usual install folders; else bin\bash.exe in the folder above the git found on PATH.
bool git_bash_found(const ShellProbe& probe);

// The shell of the host's tool on this machine.
ToolShell host_tool_shell();

// `program` then `args` (plain words, may be empty) as one command line that `shell` runs:
// the program quoted only when it must be, and in PowerShell, where a quoted string alone is a
// value to print, run through the call operator (& 'C:/Program Files/kiv/kiv.exe').
std::string command_line(ToolShell shell, std::string_view program, std::string_view args);

// This kiv, by the path the hooks run, with `args`, as the host's tool must be given it.
std::string kiv_command(std::string_view args);

}  // namespace kiv
