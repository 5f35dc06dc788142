#pragma once
// How a hook entry runs kiv, and how kiv knows an entry as its own. The exec form,
// {"command": PROGRAM, "args": [SUBCOMMAND]}, is spawned with no shell, so no path needs quoting;
// the older shell form, {"command": "PROGRAM SUBCOMMAND"}, goes through the host's shell.
// Either is kiv's when its program is kiv by is_kiv_program and it runs one hook subcommand,
// with nothing else on the line but, for a host other than the first, `--host NAME`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// hook-check, hook-idle or hook-start.
bool is_hook_subcommand(std::string_view word);

// The shell form's command line for `subcommand`. A POSIX path is single-quoted when it holds
// anything a shell would split or expand. A Windows path (drive letter, forward slashes) is
// double-quoted when it holds a space or the like, which both a POSIX shell and cmd.exe read as
// one word; a Windows path holding $ ` % or " is refused, as no quoting protects it in both.
// With `host`, the line ends in `--host HOST`.
std::string hook_command(std::string_view kiv_path, std::string_view subcommand,
                         std::string_view host = {});

// The arguments of an exec-form hook: the subcommand, then `--host HOST` when there is one.
std::vector<std::string> hook_args(std::string_view subcommand, std::string_view host = {});

struct KivCommand {
  std::string path;
  std::string subcommand;  // hook-check, hook-idle or hook-start
  std::string host;        // empty, or what follows --host
};
// A shell-form command of the shape hook_command writes, `<path to kiv> <hook subcommand>`.
std::optional<KivCommand> parse_kiv_command(std::string_view command,
                                            std::string_view own_name = {});
// An exec-form hook: `program` is kiv and `args` is what hook_args gives, for some host.
std::optional<KivCommand> parse_kiv_exec(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::string_view own_name = {});

// A hook that runs a hook subcommand through a program kiv does not call its own (a wrapper
// script, another build under another name): kiv leaves it, and says so. nullopt otherwise.
std::optional<KivCommand> parse_foreign_hook(std::string_view command,
                                             const std::vector<std::string>* args,
                                             std::string_view own_name);

}  // namespace kiv
