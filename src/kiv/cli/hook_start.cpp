// kiv hook-start: the host's SessionStart hook. Registers the agent named by KIV_AGENT for the
// new session and tells it who it is, how to send, and what already waits. It runs at every
// session start (new, resumed, cleared), so the agent moves to the session at hand, taking it
// from any other agent that held it; only that loss is worth the hook's one diagnostic line.
#include <fmt/format.h>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/delivery/tool_shell.h"
#include "kiv/os/os.h"
#include "kiv/sessions/session.h"

namespace kiv::commands {

namespace {

void start(const HookPayload& payload, Diagnostics& diagnostics) {
  const auto agent_env = os::get_env("KIV_AGENT");
  if (!agent_env || agent_env->empty()) return;
  const std::string agent = checked_name(*agent_env, "agent (KIV_AGENT)");
  const std::string session = session_of(payload);
  const Kivery kivery = Kivery::locate_or_create();
  const Perch perch = kivery.perch(agent);
  const SessionClaim claim =
      claim_session(kivery, agent, session, std::string(host_name(payload.host)));
  for (const auto& problem : claim.left_alone) diagnostics.warn(problem);
  if (!claim.displaced.empty()) {
    std::string others;
    for (const auto& other : claim.displaced) others += (others.empty() ? "" : ", ") + other;
    diagnostics.warn(
        fmt::format("session {} moves from agent {} to agent {}", session, others, agent));
  }

  const std::string intro = fmt::format(
      "You are the kiv agent \"{0}\". To message another agent, pipe the text into: {1}\n"
      "Messages for you arrive as <kiv_messages> blocks.",
      agent, kiv_command(fmt::format("deliver <to> {}", agent)));
  const auto write = [&](const std::string& context) {
    os::write_stdout(render_hook_output("SessionStart", context_for_host(payload.host, context)));
  };
  std::size_t handed = 0;
  try {
    handed = hand_over_context(perch, write, diagnostics, intro + "\n", context_cap(payload.host));
  } catch (const Error& e) {
    diagnostics.warn(e.what());
  }
  if (handed == 0) write(intro);
}

}  // namespace

Command hook_start_command() {
  return {"hook-start", "SessionStart hook: register KIV_AGENT and greet it", kHookFooter, nullptr,
          start};
}

}  // namespace kiv::commands
