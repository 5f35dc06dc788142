#include "kiv/cli/command.h"

namespace kiv::commands {

std::vector<Command> command_table() {
  std::vector<Command> table;
  for (Command (*make)() :
       {register_command, deliver_command, hook_check_command, hook_idle_command,
        hook_start_command, list_command, poll_command, unregister_command, prune_command,
        reset_spool_command, show_command, install_hooks_command, uninstall_hooks_command}) {
    table.push_back(make());
  }
  return table;
}

}  // namespace kiv::commands
