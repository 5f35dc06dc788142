// kiv hook-start: the host's SessionStart hook. Registers the agent named by KIV_AGENT for the
// new session and tells it who it is, how to send, and what already waits. It runs at every
// session start (new, resumed, cleared), so the agent moves to the session at hand, taking it
// from any other agent that held it; only that loss is worth the hook's one diagnostic line.
// A name held by a session still running in another host stays there: this session gets a
// numbered name beside it, and both the model (in the greeting) and the user hear which.
#include <fmt/format.h>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/delivery/tool_shell.h"
#include "kiv/os/os.h"
#include "kiv/sessions/registration.h"

namespace kiv::commands {

namespace {

void start(const HookPayload& payload, Diagnostics& diagnostics) {
  const auto agent_env = os::get_env("KIV_AGENT");
  if (!agent_env || agent_env->empty()) return;
  const std::string agent = checked_name(*agent_env, "agent (KIV_AGENT)");
  const std::string session = session_of(payload);
  const Kivery kivery = Kivery::locate_or_create();
  ClaimRules rules;
  rules.keep_live_holder = true;
  rules.lock_wait = lock_wait_of(Waiter::kHook);
  rules.host = std::string(host_name(payload.host));
  const SessionClaim claim = claim_session(kivery, agent, session, rules);
  const Perch perch = kivery.perch(claim.agent);
  for (const auto& problem : claim.left_alone) diagnostics.warn(problem);
  if (!claim.displaced.empty()) {
    std::string others;
    for (const auto& other : claim.displaced) others += (others.empty() ? "" : ", ") + other;
    diagnostics.warn(
        fmt::format("session {} moves from agent {} to agent {}", session, others, claim.agent));
  }
  std::string renamed;
  std::optional<std::string> user_line;
  if (claim.name_kept_by) {
    renamed =
        fmt::format(" (the name \"{}\" belongs to another session that is still running)", agent);
    const std::string said = fmt::format(
        "\"{}\" is in use by a running session ({}); this session is the kiv agent "
        "\"{}\"",
        agent, *claim.name_kept_by, claim.agent);
    diagnostics.warn(said);
    user_line = "kiv: " + escape_controls(said);
  }

  const std::string intro = fmt::format(
      "You are the kiv agent \"{0}\"{1}. To message another agent, pipe the text into: {2}\n"
      "Messages for you arrive as <kiv_messages> blocks.",
      claim.agent, renamed, kiv_command(fmt::format("deliver <to> {}", claim.agent)));
  const auto write = [&](const std::string& context) {
    const std::string shown = context_for_host(payload.host, context);
    write_hook_output(user_line ? render_hook_output("SessionStart", shown, *user_line)
                                : render_hook_output("SessionStart", shown));
  };
  std::size_t handed = 0;
  try {
    handed = hand_over_context(perch, write, diagnostics, intro + "\n", context_cap(payload.host));
  } catch (const Error& e) {
    // The greeting still goes out; the user hears why nothing came with it.
    diagnostics.warn(e.what());
    if (const auto told = user_line_once(payload, e.what())) {
      user_line = user_line ? *user_line + "; " + escape_controls(e.what()) : *told;
    }
  }
  if (handed == 0) write(intro);
}

}  // namespace

Hook hook_start() {
  return {"hook-start", "SessionStart hook: register KIV_AGENT and greet it", start};
}

}  // namespace kiv::commands
