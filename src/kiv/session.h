#pragma once
// Which agent a host session belongs to. The perch's info.json is the truth; `.session-cache`
// in the kivery only saves the scan of every perch, so a hit is trusted only when the perch
// still names the session. A cache that another user owns, or a link, is never read.
#include <optional>
#include <string>
#include <string_view>

#include "kiv/perch.h"

namespace kiv {

struct SessionLookup {
  std::optional<std::string> agent;          // nullopt: no perch names the session
  std::optional<std::string> cache_problem;  // the cache could not be written back
};

// A missing kivery, an unknown session or a corrupt cache give no agent and no error.
SessionLookup find_agent(const Kivery& kivery, const std::string& session_id);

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
