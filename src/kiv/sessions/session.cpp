#include "kiv/sessions/session.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/os/private_dir.h"

namespace kiv {
namespace {

using CacheMap = std::map<std::string, std::string>;

CacheMap parse_cache(const std::optional<std::string>& text) {
  CacheMap entries;
  if (!text) return entries;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return entries;
  for (const auto& [session, agent] : json.items()) {
    if (agent.is_string()) entries.emplace(session, agent.get<std::string>());
  }
  return entries;
}

CacheMap read_cache(const Kivery& kivery) {
  return parse_cache(read_own_file(kivery.session_cache()));
}

// Printable ASCII and no backslash throughout: then no string holds an escape, and each one
// ends at the next quote. One branch-free pass, which the compiler vectorises.
bool all_plain(std::string_view text) {
  unsigned char bad = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned char>((c < 0x20) | (c > 0x7e) | (c == '\\'));
  }
  return bad == 0;
}

struct PlainScan {
  bool plain = false;                // the text is a cache exactly as kiv writes it
  std::optional<std::string> agent;  // then: the session's entry, the last one if repeated
};

// Every hook run looks its session up, and a kivery of many agents has a cache of many entries:
// a pass over the compact form kiv writes finds the entry without building the whole object.
// Anything else (whitespace, escapes, non-ASCII, other types) is left to the JSON parser, which
// reads that subset of JSON to the same entries.
PlainScan scan_plain_cache(std::string_view text, std::string_view session_id) {
  constexpr auto npos = std::string_view::npos;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}' || !all_plain(text)) return {};
  PlainScan scan{true, std::nullopt};
  if (text.size() == 2) return scan;
  // Each entry is "key":"value", then a comma or the closing brace, which is the last byte.
  for (std::size_t at = 1;;) {
    if (text[at] != '"') return {};
    const std::size_t key_end = text.find('"', at + 1);
    if (key_end == npos || key_end + 2 >= text.size() || text[key_end + 1] != ':' ||
        text[key_end + 2] != '"') {
      return {};
    }
    const std::size_t value_end = text.find('"', key_end + 3);
    if (value_end == npos || value_end + 1 == text.size()) return {};
    if (text.substr(at + 1, key_end - at - 1) == session_id) {
      scan.agent = std::string(text.substr(key_end + 3, value_end - key_end - 3));
    }
    at = value_end + 1;
    if (text[at] == '}') return at + 1 == text.size() ? scan : PlainScan{};
    if (text[at] != ',') return {};
    ++at;
  }
}

bool perch_names_session(const Kivery& kivery, const std::string& agent,
                         const std::string& session_id) {
  if (session_id.empty() || !is_valid_name(agent)) return false;
  const auto info = read_perch_info(kivery.perch(agent));
  return info && info->session_id == session_id;
}

void write_cache(const Kivery& kivery, const CacheMap& existing, const std::string& session_id,
                 const std::string& agent) {
  CacheMap kept;
  for (const auto& [session, cached_agent] : existing) {
    if (cached_agent == agent || !is_valid_name(cached_agent)) continue;
    if (path_exists(kivery.perch(cached_agent).dir())) kept.emplace(session, cached_agent);
  }
  kept[session_id] = agent;
  const nlohmann::json json(kept);
  write_file_atomic(kivery.session_cache(),
                    json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// --- Sessions that no perch names ---
//
// <kivery>/.lookup/generation holds a token that note_perches_changed() replaces;
// <kivery>/.lookup/nobody holds "<token>\n<kivery mtime>\n" and then one session per line.
// The files lie in a directory of their own, so writing them leaves the kivery's modification
// time alone.

constexpr std::size_t kMaxNobodySessions = 128;
// A kivery changed more recently than this is not trusted to stay as a scan saw it: a perch
// may be half made, and a file system may keep times in whole seconds.
constexpr auto kSettleTime = std::chrono::seconds(3);

std::filesystem::path lookup_dir(const Kivery& kivery) { return kivery.dir() / ".lookup"; }
std::filesystem::path generation_file(const Kivery& kivery) {
  return lookup_dir(kivery) / "generation";
}
std::filesystem::path nobody_file(const Kivery& kivery) { return lookup_dir(kivery) / "nobody"; }

struct PerchesStamp {
  std::string head;  // "<token>\n<kivery mtime>\n", the record's first two lines
  bool settled = false;
};

std::optional<PerchesStamp> read_stamp(const Kivery& kivery, std::filesystem::file_time_type now) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(kivery.dir(), ec);
  if (ec) return std::nullopt;
  std::string token = read_own_file(generation_file(kivery)).value_or("");
  if (token.find('\n') != std::string::npos) return std::nullopt;
  PerchesStamp stamp;
  stamp.head = fmt::format("{}\n{}\n", token, modified.time_since_epoch().count());
  stamp.settled = now - modified >= kSettleTime;
  return stamp;
}

// The remembered sessions, when the record was made under `stamp`.
std::vector<std::string_view> nobody_sessions(std::string_view record, const PerchesStamp& stamp) {
  std::vector<std::string_view> sessions;
  if (!record.starts_with(stamp.head)) return sessions;
  record.remove_prefix(stamp.head.size());
  while (!record.empty()) {
    const std::size_t end = record.find('\n');
    if (end == std::string_view::npos) break;  // a torn last line is no entry
    sessions.push_back(record.substr(0, end));
    record.remove_prefix(end + 1);
  }
  return sessions;
}

bool is_nobodys(const std::optional<std::string>& record, const PerchesStamp& stamp,
                const std::string& session_id) {
  if (!record) return false;
  for (const auto session : nobody_sessions(*record, stamp)) {
    if (session == session_id) return true;
  }
  return false;
}

// Best effort: a record that cannot be written only costs the next lookup a scan.
void remember_nobodys(const Kivery& kivery, const std::optional<std::string>& record,
                      const PerchesStamp& stamp, const std::string& session_id) {
  if (!stamp.settled || session_id.find_first_of("\r\n") != std::string::npos) return;
  std::vector<std::string_view> sessions;
  if (record) sessions = nobody_sessions(*record, stamp);
  if (sessions.size() >= kMaxNobodySessions) {
    sessions.erase(sessions.begin(), sessions.end() - (kMaxNobodySessions - 1));
  }
  std::string text = stamp.head;
  for (const auto session : sessions) fmt::format_to(std::back_inserter(text), "{}\n", session);
  fmt::format_to(std::back_inserter(text), "{}\n", session_id);
  try {
    write_file_atomic(nobody_file(kivery), text);
  } catch (const Error&) {
  }
}

// A token no earlier call wrote: a counter could be bumped to the same value by two writers.
std::string fresh_token() {
  std::random_device random;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("{:x}-{:x}-{:08x}{:08x}", now, os::current_pid(), random(), random());
}

}  // namespace

void note_perches_changed(const Kivery& kivery) {
  ensure_private_dir(lookup_dir(kivery), AtLink::kRefuse, true);
  write_file_atomic(generation_file(kivery), fresh_token());
}

void remember_session(const Kivery& kivery, const std::string& session_id,
                      const std::string& agent) {
  write_cache(kivery, read_cache(kivery), session_id, agent);
}

SessionLookup find_agent(const Kivery& kivery, const std::string& session_id) {
  return find_agent(kivery, session_id, std::filesystem::file_time_type::clock::now());
}

SessionLookup find_agent(const Kivery& kivery, const std::string& session_id,
                         std::filesystem::file_time_type now) {
  SessionLookup lookup;
  if (session_id.empty()) return lookup;
  const auto text = read_own_file(kivery.session_cache());
  bool known_miss = false;  // the cache surely has no entry for the session
  if (text) {
    const PlainScan scan = scan_plain_cache(*text, session_id);
    if (scan.plain && scan.agent && perch_names_session(kivery, *scan.agent, session_id)) {
      lookup.agent = scan.agent;
      return lookup;
    }
    // The plain scan reads such a cache whole, so the parser would find no entry either.
    known_miss = scan.plain && !scan.agent;
  }
  if (!known_miss) {
    const CacheMap cache = parse_cache(text);
    if (const auto it = cache.find(session_id);
        it != cache.end() && perch_names_session(kivery, it->second, session_id)) {
      lookup.agent = it->second;
      return lookup;
    }
  }

  std::optional<PerchesStamp> stamp = read_stamp(kivery, now);
  if (!stamp) return lookup;  // no kivery
  const auto record = read_own_file(nobody_file(kivery));
  if (is_nobodys(record, *stamp, session_id)) return lookup;
  if (stamp->settled && !path_exists(lookup_dir(kivery))) {
    // Made before the stamp is taken, since making it changes the kivery's time.
    try_make_private_dir(lookup_dir(kivery));
    stamp = read_stamp(kivery, now);
    if (!stamp) return lookup;
  }

  // Remembered only after a scan that saw every perch whole: an unreadable directory or
  // info.json may name the session, and a miss remembered from it would hide the agent.
  const Kivery::Listing listing = kivery.list_agents();
  bool saw_all = listing.complete;
  for (const auto& agent : listing.agents) {
    const auto info = read_perch_info(kivery.perch(agent));
    if (!info) saw_all = false;
    if (!info || info->session_id != session_id) continue;
    lookup.agent = agent;
    try {
      write_cache(kivery, parse_cache(text), session_id, agent);
    } catch (const Error& e) {
      lookup.cache_problem = e.what();
    }
    return lookup;
  }
  if (saw_all) remember_nobodys(kivery, record, *stamp, session_id);
  return lookup;
}

CacheScan scan_session_cache(std::string_view text, std::string_view session_id) {
  const PlainScan scan = scan_plain_cache(text, session_id);
  return {scan.plain, scan.agent};
}

std::optional<std::string> parse_session_cache(const std::string& text,
                                               const std::string& session_id) {
  const CacheMap cache = parse_cache(text);
  const auto it = cache.find(session_id);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

}  // namespace kiv
