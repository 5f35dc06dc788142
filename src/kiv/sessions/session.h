#pragma once
// Which agent a host session belongs to. The perch's info.json is the truth; `.session-cache`
// in the kivery only saves the scan of every perch, so a hit is trusted only when the perch
// still names the session. A cache that another user owns, or a link, is never read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// (the kivery's own modification time) and when note_perches_changed() is called. It is only
// kept once the kivery has been still for a few seconds, so a writer that makes a perch and
// then its info.json is never caught half-way.
SessionLookup find_agent(const Kivery& kivery, const std::string& session_id);
// The same, with the clock given (tests).
SessionLookup find_agent(const Kivery& kivery, const std::string& session_id,
                         std::filesystem::file_time_type now);

// Every command that adds, removes or rewrites a perch (register, unregister, prune, ...)
// calls this after its change is on disk: lookups stop trusting what they remembered about
// sessions that no perch named. Writers other than kiv that only rewrite an existing perch's
// info.json are not seen; adding or removing a perch directory always is. Throws kiv::Error.
void note_perches_changed(const Kivery& kivery);

// Records session -> agent in the cache, merged with the entries already there; entries whose
// perch is gone, and other sessions of the same agent, are dropped. Throws kiv::Error.
void remember_session(const Kivery& kivery, const std::string& session_id,
                      const std::string& agent);

// The cache's two readers, for their tests: the fast scan of the compact form kiv writes
// (`plain` false: not that form, so the parser decides) and the JSON parser's entry.
struct CacheScan {
  bool plain = false;
  std::optional<std::string> agent;
};
CacheScan scan_session_cache(std::string_view text, std::string_view session_id);
std::optional<std::string> parse_session_cache(const std::string& text,
                                               const std::string& session_id);

}  // namespace kiv
