// kiv register: makes or refreshes an agent's perch for a session. A session has one agent:
// registering a session another agent holds moves it here, and the agent's own earlier session
// is left; both are said on standard error, since messages will now go elsewhere.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/os/os.h"
#include "kiv/sessions/registration.h"
#include "kiv/store/perch.h"

namespace kiv::commands {
namespace {

struct RegisterArgs {
  std::string agent;
  std::optional<std::string> session;
};

int run_register(const RegisterArgs& args, Diagnostics& diagnostics) {
  const std::string agent = checked_name(args.agent, "agent");
  std::string session = args.session.value_or(os::get_env("KIV_SESSION_ID").value_or(""));
  if (session.empty()) throw refused("no session id: pass --session or set KIV_SESSION_ID");
  const Kivery kivery = Kivery::locate_or_create();
  const SessionClaim claim = claim_session(kivery, agent, session);
  for (const auto& other : claim.displaced) {
    diagnostics.warn(fmt::format("session {} moves from agent {} to agent {}",
                                 escape_controls(session), other, agent));
  }
  for (const auto& problem : claim.left_alone) diagnostics.warn(problem);
  if (claim.previous_session) {
    diagnostics.warn(fmt::format("agent {} leaves its session {}", agent,
                                 escape_controls(*claim.previous_session)));
  }
  fmt::print("registered {} for session {}\n", agent, escape_controls(session));
  return 0;
}

}  // namespace

Command register_command() {
  Command command{"register",
                  "Make or refresh an agent's perch for a host session (hook-start does this for "
                  "KIV_AGENT)",
                  ""};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<RegisterArgs>();
    app.add_option("agent", args->agent, "Agent name: 1 to 64 of A-Z a-z 0-9 . _ -")->required();
    app.add_option("--session", args->session, "Session id (default: KIV_SESSION_ID)");
    app.allow_extras();  // to say what went wrong with words after "--"
    return [args, &app](Diagnostics& diagnostics) {
      const auto extra = app.remaining();
      if (std::any_of(extra.begin(), extra.end(), [](const auto& word) { return word != "--"; })) {
        throw refused(fmt::format(
            "register takes one agent name, and every word after \"--\" is a name: give options "
            "first, as in kiv register --session ID -- {}",
            args->agent));
      }
      return run_register(*args, diagnostics);
    };
  };
  return command;
}

}  // namespace kiv::commands
