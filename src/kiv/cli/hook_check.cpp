// kiv hook-check: the host runs it after every tool use; it marks the agent busy and hands over
// what waits as the host's hook output.
#include <fmt/format.h>

#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"

namespace kiv::commands {
namespace {

void check(const HookPayload& payload, Diagnostics& diagnostics) {
  // A subagent's tool calls come with its parent's session id, but what they hand over only the
  // subagent sees: the messages wait for the agent's own next hook, and its busy or idle state
  // stays.
  if (payload.from_subagent) return;
  const Kivery kivery = Kivery::locate();
  const auto found = registered_perch(kivery, session_of(payload), diagnostics);
  if (!found) return;
  const Perch& perch = *found;
  try {
    remove_if_present(perch.idle_marker());
  } catch (const std::exception& e) {
    diagnostics.warn(e.what());
  }
  // The host drops the output of other events (PreToolUse, Stop...): handing over there would
  // mark messages delivered that the agent never sees.
  const auto event = context_event(payload.hook_event_name);
  if (!event) {
    if (path_exists(perch.pending_marker()) || !waiting_messages(perch.inbox()).empty()) {
      diagnostics.warn(
          fmt::format("messages for {} stay pending: a {} hook cannot hand them over (run "
                      "hook-check on PostToolUse, PostToolUseFailure or UserPromptSubmit)",
                      perch.agent(), *payload.hook_event_name));
    }
    return;
  }
  hand_over_context(
      perch,
      [&](const std::string& context) {
        write_hook_output(render_hook_output(*event, context_for_host(payload.host, context)));
      },
      diagnostics, {}, context_cap(payload.host));
}

}  // namespace

Hook hook_check() {
  return {"hook-check", "PostToolUse/UserPromptSubmit hook: hand over waiting messages", check};
}

}  // namespace kiv::commands
