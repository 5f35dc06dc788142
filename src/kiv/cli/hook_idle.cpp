// kiv hook-idle: the host's Stop hook. Marks the agent idle; touches neither inbox nor spool, so
// nothing already handed over can come out again.
#include "kiv/cli/commands.h"
#include "kiv/cli/common.h"
#include "kiv/os/os.h"

namespace kiv::commands {

int run_hook_idle() {
  return run_hook(
      [](const HookPayload& payload, HookOutput&) {
        const Kivery kivery = Kivery::locate();
        const auto found = registered_perch(kivery, session_of(payload));
        if (!found) return;
        const Perch& perch = *found;
        os::create_marker(perch.idle_marker());
      },
      /*may_tell_user=*/false);
}

}  // namespace kiv::commands
