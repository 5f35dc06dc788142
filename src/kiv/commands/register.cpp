// kiv register: makes or refreshes an agent's perch for a session.
#include <fmt/format.h>

#include "kiv/commands/commands.h"
#include "kiv/error.h"
#include "kiv/name.h"
#include "kiv/os/os.h"
#include "kiv/perch.h"
#include "kiv/session.h"

namespace kiv::commands {

int run_register(const RegisterArgs& args) {
  const std::string agent = checked_name(args.agent, "agent");
  std::string session = args.session.value_or(os::get_env("KIV_SESSION_ID").value_or(""));
  if (session.empty()) throw refused("no session id: pass --session or set KIV_SESSION_ID");
  const Kivery kivery = Kivery::locate_or_create();
  write_perch(kivery.perch(agent), new_registration(agent, session));
  remember_session(kivery, session, agent);
  fmt::print("registered {} for session {}\n", agent, session);
  return 0;
}

}  // namespace kiv::commands
