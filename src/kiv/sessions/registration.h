#pragma once
// Who holds which session, changed one writer at a time. register, hook-start, unregister and
// prune's removals take the kivery's registration lock around their reads and writes of info.json,
// so none of them writes back a copy another has changed meanwhile (an agent's new session erased
// by a move computed from its old info.json, or a perch removed right after it was registered).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/os/os.h"
#include "kiv/store/perch.h"
#include "kiv/store/perch_removal.h"

namespace kiv {

// How long a hook waits for the lock: it must never stall the host.
inline constexpr std::chrono::milliseconds kHookLockWait{500};
// How long a command waits: holders keep it for a few file writes.
inline constexpr std::chrono::milliseconds kCommandLockWait{5000};

// The info a registration writes now: started in local time, the process that owns this
// kiv run's session (kiv's parent, or the process above the shells that only ran kiv).
PerchInfo new_registration(const std::string& agent, const std::string& session_id);

// The lock, held until the result goes. Throws a refusal when another process held it all of
// `wait`, and kiv::Error when it cannot be made.
os::FileLock lock_registrations(const Kivery& kivery, std::chrono::milliseconds wait);

struct ClaimRules {
  // A name whose host session still runs in another process stays with it, and the newcomer
  // gets the first free "<name>-N" (hook-start: two sessions started with the same name). A name
  // registered by hand (`kiv register`, no host) is taken over. Otherwise the name moves to the
  // new session (register: the user named the agent explicitly).
  bool keep_live_holder = false;
  std::chrono::milliseconds lock_wait = kCommandLockWait;
  std::string host;  // the assistant the session runs in ("" when unknown)
};

// What a registration changed besides the agent's own perch.
struct SessionClaim {
  std::string agent;                            // the name registered
  std::optional<std::string> name_kept_by;      // the live session that kept the name asked for
  std::optional<std::string> previous_session;  // the agent's own session before, if another
  std::vector<std::string> displaced;           // agents that held the session and lost it
  std::vector<std::string> left_alone;  // why perches that could not be checked were not read
};

// Makes `agent` (or, by the rules, a name beside it) the one agent of `session_id`, under the
// registration lock: writes its perch (new_registration), takes the session from every other
// perch naming it (their session_id becomes empty; inbox and spool stay, so nothing waiting is
// lost), records the session in the cache and calls note_perches_changed(). A session already
// registered under one of the names keeps its name, so a resumed session is found where its
// peers knew it. Throws kiv::Error.
SessionClaim claim_session(const Kivery& kivery, const std::string& agent,
                           const std::string& session_id, const ClaimRules& rules = {});

// Takes the agent away: its perch (remove_perch, which refuses the same way unless `force`), then
// the session cache's entries that name it, and calls note_perches_changed(). The caller holds
// the registration lock. A caller that removes many agents calls remove_perch for each and
// forget_agents_sessions() (session_cache.h) once after them, so the whole stays linear.
PerchRemoval remove_agent(const Kivery& kivery, const Perch& perch, bool force, std::int64_t now);

}  // namespace kiv
