#pragma once
// `.session-cache` in the kivery: which agent each host session belongs to, as a JSON object of
// session id to agent name. It only saves the scan of every perch, so a lookup trusts an entry
// only while the perch still names the session. A cache that another user owns, or a link, is
// never read.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kiv/store/perch.h"

namespace kiv {

using CacheEntries = std::map<std::string, std::string>;  // session id -> agent

// The cache's bytes; nullopt when it is missing, another user's or a link.
std::optional<std::string> read_session_cache(const Kivery& kivery);

// Every hook run looks its session up, and a kivery of many agents has a cache of many
// entries: a pass over the compact form kiv writes finds the entry without building the whole
// object. `plain` false: the text is not that form, and parse_session_cache() decides.
struct CacheScan {
  bool plain = false;                // the text is a cache exactly as kiv writes it
  std::optional<std::string> agent;  // then: the session's entry, the last one if repeated
};
CacheScan scan_session_cache(std::string_view text, std::string_view session_id);

// Every entry of any JSON object (entries that are no string are skipped); nothing for text
// that is no JSON object. For a plain cache it reads what scan_session_cache() reads.
CacheEntries parse_session_cache(const std::optional<std::string>& text);

// Records session -> agent, merged with `existing` (the entries already there, if the caller
// has read them); entries whose perch is gone, and other sessions of the same agent, are
// dropped. Throws kiv::Error.
void remember_session(const Kivery& kivery, const std::string& session_id,
                      const std::string& agent);
void remember_session(const Kivery& kivery, const CacheEntries& existing,
                      const std::string& session_id, const std::string& agent);

// Drops every entry that names one of `agents`, in one rewrite; a cache that is missing or
// unreadable as JSON is left alone. Throws kiv::Error when it cannot be written.
void forget_agents_sessions(const Kivery& kivery, const std::set<std::string>& agents);

}  // namespace kiv
