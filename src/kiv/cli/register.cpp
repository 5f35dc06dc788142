// kiv register: makes or refreshes an agent's perch for a session. A session has one agent:
// registering a session another agent holds moves it here, and the agent's own earlier session
// is left; both are said on standard error, since messages will now go elsewhere.
#include <fmt/format.h>

#include <cstdio>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/visible.h"
#include "kiv/cli/commands.h"
#include "kiv/os/os.h"
#include "kiv/sessions/registration.h"
#include "kiv/store/perch.h"

namespace kiv::commands {

int run_register(const RegisterArgs& args) {
  const std::string agent = checked_name(args.agent, "agent");
  std::string session = args.session.value_or(os::get_env("KIV_SESSION_ID").value_or(""));
  if (session.empty()) throw refused("no session id: pass --session or set KIV_SESSION_ID");
  const Kivery kivery = Kivery::locate_or_create();
  const SessionClaim claim = claim_session(kivery, agent, session);
  for (const auto& other : claim.displaced) {
    fmt::print(stderr, "kiv: session {} moves from agent {} to agent {}\n",
               escape_controls(session), other, agent);
  }
  if (claim.previous_session) {
    fmt::print(stderr, "kiv: agent {} leaves its session {}\n", agent,
               escape_controls(*claim.previous_session));
  }
  fmt::print("registered {} for session {}\n", agent, session);
  return 0;
}

}  // namespace kiv::commands
