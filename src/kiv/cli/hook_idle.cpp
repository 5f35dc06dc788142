// kiv hook-idle: the host's Stop hook. Marks the agent idle; touches neither inbox nor spool, so
// nothing already handed over can come out again.
#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/os/os.h"

namespace kiv::commands {
namespace {

// Its failures stay on standard error: a Stop hook's output must stay empty (some hosts take
// nothing but decisions from it), so the user is told by the next hook-check instead.
void idle(const HookPayload& payload, Diagnostics& diagnostics) {
  // A subagent ending its work leaves its parent as busy or idle as it was.
  if (payload.from_subagent) return;
  try {
    const Kivery kivery = Kivery::locate();
    const auto found = registered_perch(kivery, session_of(payload), diagnostics);
    if (!found) return;
    os::create_marker(found->idle_marker());
  } catch (const std::exception& e) {
    diagnostics.warn(e.what());
  }
}

}  // namespace

Hook hook_idle() { return {"hook-idle", "Stop hook: mark the agent idle", idle}; }

}  // namespace kiv::commands
