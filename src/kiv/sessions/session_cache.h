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

// A cache of kiv's form keeps its entries sorted by session, so a big one is searched by
// position: a few small reads, not the whole file. `answered` false: the cache is small, missing,
// another user's or a link, or not that form where it was read, and the caller reads it whole.
// An answer rests on the pieces read only (a fault elsewhere in the file is found by the next
// whole read), so a found agent is trusted only while its perch names the session, and a
// session not found may still be in a cache another writer laid out otherwise.
struct CacheProbe {
  bool answered = false;
  std::optional<std::string> agent;
  // A small cache of the user's own, read whole from the file the probe opened: what
  // read_session_cache() would give, without opening it again.
  std::optional<std::string> whole;
};
CacheProbe probe_session_cache(const Kivery& kivery, std::string_view session_id);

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
