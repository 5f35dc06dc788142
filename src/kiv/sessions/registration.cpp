/*
 * Binds a host session to an agent name and takes agents away, with each perch's info as the state
 * that decides. A claim locks, builds the newcomer's info, picks a name, writes that perch, clears
 * the session from the others, and only then updates the cache and marks the perches changed. The
 * lock comes before the first read, so what the name was chosen on still holds when it is written.
 */
#include "kiv/sessions/registration.h"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/visible.h"
#include "kiv/os/files.h"
#include "kiv/sessions/session_cache.h"
#include "kiv/sessions/session_lookup.h"
#include "kiv/sessions/session_owner.h"

namespace kiv {
namespace {

constexpr int kMaxNameNumber = 99;

// "<agent>-<number>", the agent's part shortened when the whole would be too long a name.
std::string numbered_name(const std::string& agent, int number) {
  if (number == 1) return agent;
  const std::string suffix = fmt::format("-{}", number);
  // For number 12 the suffix "-12" takes 3 characters, so the agent's part keeps at most
  // kMaxNameLength - 3; substr leaves a shorter name whole.
  return agent.substr(0, kMaxNameLength - suffix.size()) + suffix;
}

// Systems reuse pids, so an equal pid with two different start times means two processes. When
// either start time is unknown, the pid alone decides.
bool same_process(const PerchInfo& a, const PerchInfo& b) {
  return a.pid == b.pid && (!a.pid_start || !b.pid_start || *a.pid_start == *b.pid_start);
}

// Held by a host's session that still runs in another process than the newcomer's. A session
// of the same process (cleared, or resumed in it) is the same user's work moving on, and a name
// registered by hand (no host recorded) waits for the host session that is to take it.
bool held_elsewhere(const std::optional<PerchInfo>& held, const std::string& session_id,
                    const PerchInfo& newcomer) {
  if (!held || held->session_id.empty() || held->session_id == session_id) return false;
  if (held->host.empty()) return false;
  return !same_process(*held, newcomer) && owner_alive(*held);
}

// The name the newcomer gets: one that names its session already, else the first one no live
// session of another process holds.
std::string free_name(const Kivery& kivery, const std::string& agent, const std::string& session_id,
                      const PerchInfo& newcomer) {
  // Runs before the search for a free name, so a session already at "<agent>-2" gets that name
  // back even when the holder of "<agent>" has ended.
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    const Perch perch = kivery.perch(numbered_name(agent, n));
    if (!path_exists(perch.dir())) break;
    const auto info = read_perch_info(perch);
    if (info && info->session_id == session_id) return perch.agent();
  }
  // A perch that gives no info counts as free, and so does one whose owner has ended: with
  // "<agent>" held by a running session and "<agent>-2" by an ended one, the result is
  // "<agent>-2".
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    std::string name = numbered_name(agent, n);
    if (!held_elsewhere(read_perch_info(kivery.perch(name)), session_id, newcomer)) return name;
  }
  throw refused(fmt::format("every name from {} to {} is held by a running session", agent,
                            numbered_name(agent, kMaxNameNumber)));
}

}  // namespace

PerchInfo new_registration(const std::string& agent, const std::string& session_id) {
  PerchInfo info;
  info.kiv_id = agent;
  try {
    info.started = os::local_time_hms_zone(std::time(nullptr));
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
  const ProcessOwner owner = session_owner();
  info.pid = owner.pid;
  // A start time of 0 means unknown and is left unset, so that same_process does not compare it as
  // a real one.
  if (owner.start_time != 0) info.pid_start = owner.start_time;
  info.session_id = session_id;
  return info;
}

os::FileLock lock_registrations(const Kivery& kivery, std::chrono::milliseconds wait) {
  const auto path = kivery.dir() / ".registration-lock";
  std::optional<os::FileLock> lock = [&] {
    try {
      return os::FileLock::acquire(path, wait);
    } catch (const std::system_error& e) {
      throw failure(fmt::format("cannot lock {}: {}", path_text(path), e.what()));
    }
  }();
  if (!lock) {
    throw refused(fmt::format(
        "another kiv has been changing the registrations for over {} ms ({} stays locked); "
        "nothing changed, try again",
        wait.count(), path_text(path)));
  }
  return std::move(*lock);
}

SessionClaim claim_session(const Kivery& kivery, const std::string& agent,
                           const std::string& session_id, const ClaimRules& rules) {
  // Displaced perches keep an empty session_id, so an empty id would match each of them as if it
  // were theirs.
  if (session_id.empty()) throw refused("an empty session id names no session");
  // Needs a name: an unnamed temporary would unlock at the end of this statement.
  const os::FileLock lock = lock_registrations(kivery, rules.lock_wait);
  PerchInfo info = new_registration(agent, session_id);
  SessionClaim claim;
  claim.agent = agent;
  if (rules.keep_live_holder) {
    claim.agent = free_name(kivery, agent, session_id, info);
    if (claim.agent != agent) {
      claim.name_kept_by = read_perch_info(kivery.perch(agent)).value_or(PerchInfo{}).session_id;
    }
  }
  info.kiv_id = claim.agent;
  info.host = rules.host;
  const Perch perch = kivery.perch(claim.agent);
  // Read before write_perch below replaces the info that names the earlier session.
  if (const auto before = read_perch_info(perch);
      before && !before->session_id.empty() && before->session_id != session_id) {
    claim.previous_session = before->session_id;
  }
  // Written before the other perches are cleared, so a stop in between leaves the session named
  // twice, not nowhere.
  write_perch(perch, info);
  for (const auto& name : kivery.agents()) {
    if (name == claim.agent) continue;
    std::optional<Agent> other;
    try {
      other = kivery.registered_agent(name);
    } catch (const Error& e) {
      // One perch that cannot be read does not stop the claim; its message goes back to the
      // caller.
      claim.left_alone.emplace_back(e.what());
      continue;
    }
    if (!other || other->info.session_id != session_id) continue;
    other->info.session_id.clear();
    rewrite_perch_info(other->perch, other->info);
    claim.displaced.push_back(name);
  }
  remember_session(kivery, session_id, claim.agent);
  // Comes after the perch writes: it replaces the token that remembered misses are tied to, so a
  // miss recorded before the claim no longer counts.
  note_perches_changed(kivery);
  return claim;
}

PerchRemoval remove_agent(const Kivery& kivery, const Perch& perch, bool force, std::int64_t now) {
  PerchRemoval result = remove_perch(kivery, perch, force, now);
  if (result.removed) {
    forget_agents_sessions(kivery, {perch.agent()});
    note_perches_changed(kivery);
  }
  return result;
}

}  // namespace kiv
