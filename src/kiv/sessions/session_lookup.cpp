#include "kiv/sessions/session_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/os/file_stamp.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/os/private_dir.h"
#include "kiv/sessions/session_cache.h"

namespace kiv {
namespace {

bool perch_names_session(const Kivery& kivery, const std::string& agent,
                         const std::string& session_id) {
  if (session_id.empty() || !is_valid_name(agent)) return false;
  return read_perch_session(kivery.perch(agent)) == session_id;
}

// The agent that a cache read whole maps the session to, if its perch names the session.
std::optional<std::string> agent_in_cache(const Kivery& kivery,
                                          const std::optional<std::string>& text,
                                          const std::string& session_id) {
  if (text) {
    const CacheScan scan = scan_session_cache(*text, session_id);
    if (scan.plain && scan.agent && perch_names_session(kivery, *scan.agent, session_id)) {
      return scan.agent;
    }
    // The plain scan reads such a cache whole, so the parser would find no entry either.
    if (scan.plain && !scan.agent) return std::nullopt;
  }
  const CacheEntries cache = parse_session_cache(text);
  if (const auto it = cache.find(session_id);
      it != cache.end() && perch_names_session(kivery, it->second, session_id)) {
    return it->second;
  }
  return std::nullopt;
}

// --- Sessions that no perch names ---
//
// <kivery>/.lookup/generation holds a token that note_perches_changed() replaces;
// <kivery>/.lookup/nobody holds four lines, then one session per line:
//   <token>, <kivery mtime>: what the perches were when the record was made;
//   <digest>[ <agent>]...: the perches whose info.json could not be read then (a registration
//     cut short, a file being written), each looked at again by every lookup;
//   <scan time>: when the record was made; it lapses kMemoryLapse after.
// The files lie in a directory of their own, so writing them leaves the kivery's modification
// time alone.

constexpr std::size_t kMaxNobodySessions = 128;
// More perches that cannot be read, and the memory is not kept: each is looked at on each
// lookup, which should cost next to nothing.
constexpr std::size_t kMaxWatchedPerches = 16;
// A kivery or info.json changed more recently than this is not trusted to stay as a scan saw
// it: a perch may be half made, and a file system may keep times in whole seconds.
constexpr auto kSettleTime = std::chrono::seconds(3);
// Another writer may rewrite a readable info.json in place, which changes nothing a lookup
// looks at without reading every perch: the memory holds only this long.
constexpr auto kMemoryLapse = std::chrono::seconds(30);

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

// Changes are told apart, not defended against: nothing but the user writes the kivery.
void mix(std::uint64_t& digest, std::uint64_t value) {
  digest = (((digest << 5U) | (digest >> 59U)) ^ value) * 0x9e3779b97f4a7c15ULL;
}

std::int64_t unix_nanoseconds(std::filesystem::file_time_type time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::file_clock::to_sys(time).time_since_epoch())
      .count();
}

// A perch whose info.json could not be read, and how its info.json looked before that read.
struct Watched {
  std::string_view agent;
  os::FileStamp info;
};

// The record's third line.
std::string watched_line(const std::vector<Watched>& perches) {
  std::uint64_t digest = 0;
  std::string names;
  for (const auto& [agent, info] : perches) {
    for (const std::uint64_t value :
         {static_cast<std::uint64_t>(info.missing), info.identity, info.kind, info.size,
          static_cast<std::uint64_t>(info.written_ns),
          static_cast<std::uint64_t>(info.changed_ns)}) {
      mix(digest, value);
    }
    fmt::format_to(std::back_inserter(names), " {}", agent);
  }
  return fmt::format("{:016x}{}\n", digest, names);
}

// The next whole line of `text`, taken off it; a torn last line is no line.
std::optional<std::string_view> next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

struct NobodyRecord {
  bool valid = false;  // made under the stamp, not lapsed, its watched perches unchanged
  std::vector<std::string_view> sessions;
};

NobodyRecord read_record(const Kivery& kivery, std::string_view text, const PerchesStamp& stamp,
                         std::filesystem::file_time_type now) {
  NobodyRecord record;
  const bool same_perches = text.starts_with(stamp.head);
  for (int line = 0; line < 2; ++line) next_line(text);
  const std::string_view watched = next_line(text).value_or("");
  const std::string_view scanned = next_line(text).value_or("");
  while (const auto session = next_line(text)) record.sessions.push_back(*session);
  if (!same_perches) return record;
  std::int64_t scanned_at = 0;
  if (std::from_chars(scanned.data(), scanned.data() + scanned.size(), scanned_at).ptr !=
      scanned.data() + scanned.size()) {
    return record;
  }
  const auto age = now.time_since_epoch() - std::filesystem::file_time_type::duration(scanned_at);
  if (age < decltype(age)::zero() || age >= kMemoryLapse) return record;
  std::vector<Watched> perches;
  std::string_view names = watched.substr(std::min(watched.size(), std::size_t{16}));
  while (names.starts_with(' ') && perches.size() <= kMaxWatchedPerches) {
    names.remove_prefix(1);
    const std::size_t end = std::min(names.find(' '), names.size());
    const std::string_view agent = names.substr(0, end);
    names.remove_prefix(end);
    if (!is_valid_name(agent)) return record;
    perches.push_back({agent, os::file_stamp(kivery.perch(agent).info_file())});
  }
  if (perches.size() > kMaxWatchedPerches) return record;
  record.valid = fmt::format("{}\n", watched) == watched_line(perches);
  return record;
}

// Best effort: a record that cannot be written only costs the next lookup a scan. The scan that
// calls this read every perch, so the sessions remembered before that no perch names hold anew.
void remember_nobodys(const Kivery& kivery, const NobodyRecord& before, const PerchesStamp& stamp,
                      const std::vector<Watched>& watched, const std::vector<std::string>& named,
                      const std::string& session_id, std::filesystem::file_time_type now) {
  if (!stamp.settled || watched.size() > kMaxWatchedPerches ||
      session_id.find_first_of("\r\n") != std::string::npos) {
    return;
  }
  std::vector<std::string_view> sessions;
  for (const auto session : before.sessions) {
    if (session != session_id && !std::binary_search(named.begin(), named.end(), session)) {
      sessions.push_back(session);
    }
  }
  if (sessions.size() >= kMaxNobodySessions) {
    sessions.erase(sessions.begin(), sessions.end() - (kMaxNobodySessions - 1));
  }
  std::string text = stamp.head + watched_line(watched);
  fmt::format_to(std::back_inserter(text), "{}\n", now.time_since_epoch().count());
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

namespace {

// `given` or, only once the cache has no answer, the clock's time: a hook whose session the cache
// holds never reads the clock (its first read costs a page fault).
SessionLookup find_agent_at(const Kivery& kivery, const std::string& session_id,
                            std::optional<std::filesystem::file_time_type> given) {
  SessionLookup lookup;
  if (session_id.empty()) return lookup;
  // A big cache is searched by position first. Where that finds no entry to trust, the memory
  // of sessions nobody holds is asked before the whole file is read: an agent's session that
  // the cache lacks needs the scan anyway, and a session no agent holds is answered there.
  CacheProbe probe = probe_session_cache(kivery, session_id);
  if (probe.agent && perch_names_session(kivery, *probe.agent, session_id)) {
    lookup.agent = probe.agent;
    return lookup;
  }
  std::optional<std::string> text;
  const auto hit_in_whole_cache = [&] {
    text = probe.whole ? std::move(probe.whole) : read_session_cache(kivery);
    lookup.agent = agent_in_cache(kivery, text, session_id);
    return lookup.agent.has_value();
  };
  if (!probe.answered && hit_in_whole_cache()) return lookup;

  const auto now = given ? *given : std::filesystem::file_time_type::clock::now();
  std::optional<PerchesStamp> stamp = read_stamp(kivery, now);
  if (!stamp) return lookup;  // no kivery
  const std::string record_text = read_own_file(nobody_file(kivery)).value_or("");
  const NobodyRecord record = read_record(kivery, record_text, *stamp, now);  // views into it
  if (record.valid && std::find(record.sessions.begin(), record.sessions.end(), session_id) !=
                          record.sessions.end()) {
    return lookup;
  }
  if (probe.answered && hit_in_whole_cache()) return lookup;
  if (stamp->settled && !path_exists(lookup_dir(kivery))) {
    // Made before the stamp is taken, since making it changes the kivery's time.
    try_make_private_dir(lookup_dir(kivery));
    stamp = read_stamp(kivery, now);
    if (!stamp) return lookup;
  }

  // Remembered only after a scan that listed every perch. A perch whose info.json cannot be
  // read may name the session once it can: it is watched, looked at again by each lookup.
  const Kivery::Listing listing = kivery.list_agents();
  std::vector<Watched> watched;
  std::vector<std::string> named;  // the sessions that the perches name
  for (const auto& agent : listing.agents) {
    const Perch perch = kivery.perch(agent);
    auto info = read_perch_info(perch);
    if (!info) {
      // Looked at before it is read again, so a writer finishing it meanwhile changes what
      // the next lookup sees.
      const os::FileStamp file = os::file_stamp(perch.info_file());
      info = read_perch_info(perch);
      if (!info) {
        watched.push_back({agent, file});
        if (file.missing == 0 && file.written_ns > unix_nanoseconds(now - kSettleTime)) {
          stamp->settled = false;
        }
        continue;
      }
    }
    if (info->session_id != session_id) {
      named.push_back(std::move(info->session_id));
      continue;
    }
    lookup.agent = agent;
    try {
      remember_session(kivery, parse_session_cache(text), session_id, agent);
    } catch (const Error& e) {
      lookup.cache_problem = e.what();
    }
    return lookup;
  }
  std::sort(named.begin(), named.end());
  if (listing.complete) remember_nobodys(kivery, record, *stamp, watched, named, session_id, now);
  return lookup;
}

}  // namespace

SessionLookup find_agent(const Kivery& kivery, const std::string& session_id) {
  return find_agent_at(kivery, session_id, std::nullopt);
}

SessionLookup find_agent(const Kivery& kivery, const std::string& session_id,
                         std::filesystem::file_time_type now) {
  return find_agent_at(kivery, session_id, now);
}

}  // namespace kiv
