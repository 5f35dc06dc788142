#pragma once
// The command table: each command's file exports one Command, and main offers the rows in the
// order command_table() gives them. A command reports problems through the run's Diagnostics
// (diagnostics.h) and returns its exit code; a refusal or failure that ends it is thrown as
// kiv::Error. A hook never fails the host's turn: it returns 0, saying at most one line.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/diagnostics.h"
#include "kiv/delivery/hook_io.h"

namespace CLI {
class App;
}

namespace kiv::commands {

// A command's run, once its options are parsed.
using Run = std::function<int(Diagnostics&)>;

// A hook's body, given the host's payload. The host runs it as `kiv NAME`, with no options of
// ours (words after the name are let through), and its Diagnostics speak in one line (see
// run_hook, common.h).
using HookBody = void (*)(const HookPayload& payload, Diagnostics&);

// What a hook's file exports; its Command row is made from it.
struct Hook {
  std::string_view name;
  std::string_view summary;
  HookBody body;
};

struct Command {
  std::string name;
  std::string summary;  // one line, in kiv --help
  std::string footer;   // after the command's options in its --help; empty for none
  // Declares the options on the command's own parser (`app`, named and summarised already) and
  // returns the run that reads them. Unset for a hook.
  std::function<Run(CLI::App& app)> declare = nullptr;
  // A hook's body; unset for every other command.
  HookBody hook = nullptr;
};

Command register_command();
Command deliver_command();
Hook hook_check();
Hook hook_idle();
Hook hook_start();
Command list_command();
Command poll_command();
Command unregister_command();
Command prune_command();
Command reset_spool_command();
Command show_command();
Command install_hooks_command();
Command uninstall_hooks_command();

// Every command, in the order kiv --help lists them.
std::vector<Command> command_table();

// The body of the hook named `name`; nullptr when it names none. The host runs a hook after
// every tool use, and building the whole table costs more than a check that finds nothing.
HookBody hook_named(std::string_view name);

// `kiv deliver TO FROM` with nothing else on the line, each a plain word (no option, nothing the
// parser reads otherwise), as agents run it: its run, which main starts without building the
// command line. nullptr for any other line, which the command's parser reads.
Run plain_deliver(int argc, const char* const* argv);

}  // namespace kiv::commands
