#include "kiv/commands/common.h"

#include <fmt/format.h>

#include <cstdio>

#include "kiv/clock.h"
#include "kiv/error.h"
#include "kiv/handover.h"
#include "kiv/markup.h"
#include "kiv/os/os.h"
#include "kiv/session.h"

namespace kiv::commands {

void warn(std::string_view message) { fmt::print(stderr, "kiv: {}\n", message); }

HookPayload read_payload_from_stdin() { return read_hook_payload(os::read_stdin); }

std::string session_of(const HookPayload& payload) {
  // Checked before the environment, so a malformed payload is refused instead of falling back to
  // KIV_SESSION_ID and acting for another session.
  if (payload.problem) throw refused(*payload.problem);
  if (payload.session_id) return *payload.session_id;
  if (auto env = os::get_env("KIV_SESSION_ID"); env && !env->empty()) return *env;
  throw refused("no session id: the payload has none and KIV_SESSION_ID is not set");
}

Perch perch_for_session(const Kivery& kivery, const std::string& session_id) {
  const SessionLookup lookup = find_agent(kivery, session_id);
  if (lookup.cache_problem) warn(*lookup.cache_problem);
  if (!lookup.agent)
    throw refused(fmt::format("no agent is registered for session '{}'", session_id));
  return kivery.perch(*lookup.agent);
}

int run_hook(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    warn(e.what());
  }
  return 0;
}

std::size_t hand_over_markup(const Perch& perch,
                             const std::function<void(const std::string&)>& write) {
  const HandOverResult result =
      hand_over(perch, unix_now(), [&](const std::vector<Message>& messages) {
        write(render_messages(perch.agent(), messages));
      });
  for (const auto& problem : result.problems) warn(problem);
  return result.handed;
}

}  // namespace kiv::commands
