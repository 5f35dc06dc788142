// kiv hook-check: the host runs it after every tool use; it marks the agent busy and hands over
// what waits as the host's hook output.
#include "kiv/cli/hook_check.h"

#include <fmt/format.h>

#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/delivery/handover.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"

namespace kiv::commands {

std::optional<Perch> perch_to_check(const HookPayload& payload, Diagnostics& diagnostics) {
  // A subagent's tool calls come with its parent's session id, but what they hand over only the
  // subagent sees: the messages wait for the agent's own next hook, and its busy or idle state
  // stays.
  if (payload.from_subagent) return std::nullopt;
  const Kivery kivery = Kivery::locate();
  return registered_perch(kivery, session_of(payload), diagnostics);
}

bool nothing_to_check(const HookPayload& payload, const Perch& perch) {
  try {
    // Anything at the idle marker's name (a link too) is for check_perch() to take away.
    if (os::inspect_path(perch.idle_marker(), /*follow_link=*/false).exists) return false;
  } catch (const std::exception&) {
    return false;
  }
  return context_event(payload.hook_event_name).has_value() && known_idle(perch);
}

void check_perch(const HookPayload& payload, const Perch& perch, Diagnostics& diagnostics) {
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

namespace {

void check(const HookPayload& payload, Diagnostics& diagnostics) {
  if (const auto perch = perch_to_check(payload, diagnostics)) {
    check_perch(payload, *perch, diagnostics);
  }
}

}  // namespace

Hook hook_check() {
  return {"hook-check", "PostToolUse/UserPromptSubmit hook: hand over waiting messages", check};
}

}  // namespace kiv::commands
