#pragma once
// Taking an agent away: its perch directory with everything in it, and the session cache's
// entries that name it.
#include <cstdint>
#include <set>
#include <string>

#include "kiv/store/perch.h"

namespace kiv {

struct PerchRemoval {
  bool removed = false;
  std::int64_t waiting = 0;  // when not removed: the messages that wait
};

// Unless `force`, refuses (removed false) while messages wait, counting once more after the
// perch is moved out of the kivery's names, so a message that arrives meanwhile is not lost; the
// perch then goes back. Throws kiv::Error, for instance when the spool cannot be read and
// `force` is not given.
PerchRemoval remove_perch(const Kivery& kivery, const Perch& perch, bool force, std::int64_t now);
// The same, leaving the session cache and note_perches_changed() to the caller, who removes many
// perches and tidies once after them (forget_agents_sessions), so the whole stays linear.
PerchRemoval remove_perch_only(const Kivery& kivery, const Perch& perch, bool force,
                               std::int64_t now);

// Drops every session cache entry that names `agent`; a cache that is missing or unreadable as
// JSON is left alone. Throws kiv::Error when it cannot be written.
void forget_agent_sessions(const Kivery& kivery, const std::string& agent);
// The same for several agents, in one rewrite.
void forget_agents_sessions(const Kivery& kivery, const std::set<std::string>& agents);

}  // namespace kiv
