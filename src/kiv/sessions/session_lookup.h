#pragma once
// Which agent a host session belongs to. The perch's info.json is the truth: the session cache
// (session_cache.h) is tried first, then the memory of sessions that no perch names, then a
// scan of every perch.
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/store/perch.h"

namespace kiv {

struct SessionLookup {
  std::optional<std::string> agent;          // nullopt: no perch names the session
  std::optional<std::string> cache_problem;  // the cache could not be written back
};

// A missing kivery, an unknown session or a corrupt cache give no agent and no error.
//
// A session that no perch names is remembered as nobody's (in <kivery>/.lookup/), so that the
// hooks of sessions without kiv do not scan every perch on each tool call. That memory holds
// while the perches stay as they were: it lapses when a perch directory is added or removed
// (the kivery's own modification time), when note_perches_changed() is called, when a perch
// whose info.json could not be read changes it, and 30 seconds after the scan, so that an
// info.json that another writer rewrites in place is seen by then. It is only kept once the
// kivery and those perches have been still for a few seconds, so a writer that makes a perch
// and then its info.json is never caught half-way.
SessionLookup find_agent(const Kivery& kivery, const std::string& session_id);
// The same, with the clock given (tests).
SessionLookup find_agent(const Kivery& kivery, const std::string& session_id,
                         std::filesystem::file_time_type now);

// Every command that adds, removes or rewrites a perch (register, unregister, prune, ...)
// calls this after its change is on disk: lookups stop trusting what they remembered about
// sessions that no perch named. Writers other than kiv that only rewrite an existing perch's
// readable info.json are seen when the memory lapses; adding or removing a perch directory
// always is. Throws kiv::Error.
void note_perches_changed(const Kivery& kivery);

}  // namespace kiv
