/*
 * Builds the full command table for the help and the parser, and looks up a hook's body by name
 * without building that table.
 */
#include "kiv/cli/command.h"

#include "kiv/cli/common.h"

namespace kiv::commands {
namespace {

// hook_named searches only this array, so a hook added to command_table() alone would not be found
// by name.
constexpr Hook (*kHooks[])() = {hook_check, hook_idle, hook_start};

Command row_of(const Hook& hook) {
  return {std::string(hook.name), std::string(hook.summary), kHookFooter, nullptr, hook.body};
}

}  // namespace

std::vector<Command> command_table() {
  return {register_command(),       deliver_command(),    row_of(hook_check()),
          row_of(hook_idle()),      row_of(hook_start()), list_command(),
          poll_command(),           unregister_command(), prune_command(),
          reset_spool_command(),    show_command(),       install_hooks_command(),
          uninstall_hooks_command()};
}

HookBody hook_named(std::string_view name) {
  for (Hook (*hook)() : kHooks) {
    if (hook().name == name) return hook().body;
  }
  return nullptr;
}

}  // namespace kiv::commands
