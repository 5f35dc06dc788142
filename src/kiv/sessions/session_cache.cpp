#include "kiv/sessions/session_cache.h"

#include <nlohmann/json.hpp>

#include "kiv/base/name.h"
#include "kiv/os/file_reader.h"
#include "kiv/os/files.h"

namespace kiv {
namespace {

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

// One "key":"value" of the compact form, its key's opening quote at `at`; `end` is just past
// the value's closing quote.
struct PlainEntry {
  std::string_view key;
  std::string_view value;
  std::size_t end = 0;
};
std::optional<PlainEntry> plain_entry_at(std::string_view text, std::size_t at) {
  constexpr auto npos = std::string_view::npos;
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t key_end = text.find('"', at + 1);
  if (key_end == npos || key_end + 2 >= text.size() || text[key_end + 1] != ':' ||
      text[key_end + 2] != '"') {
    return std::nullopt;
  }
  const std::size_t value_end = text.find('"', key_end + 3);
  if (value_end == npos) return std::nullopt;
  return PlainEntry{text.substr(at + 1, key_end - at - 1),
                    text.substr(key_end + 3, value_end - key_end - 3), value_end + 1};
}

// A cache up to this size is read whole: a bigger one, by position.
constexpr std::uint64_t kWholeReadBytes = 64 * 1024;
// Each look into a big cache, and the stretch left when the search stops halving.
constexpr std::size_t kPieceBytes = 512;
constexpr std::uint64_t kLastStretchBytes = 4096;

// Compact, keys sorted: the form scan_session_cache() and probe_session_cache() read.
void write_json(const Kivery& kivery, const nlohmann::json& cache) {
  write_file_atomic(kivery.session_cache(),
                    cache.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::optional<std::string> read_session_cache(const Kivery& kivery) {
  return read_own_file(kivery.session_cache());
}

// Every hook run looks its session up, and a kivery of many agents has a cache of many entries:
// a pass over the compact form kiv writes finds the entry without building the whole object.
// Anything else (whitespace, escapes, non-ASCII, other types) is left to the JSON parser, which
// reads that subset of JSON to the same entries.
CacheScan scan_session_cache(std::string_view text, std::string_view session_id) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}' || !all_plain(text)) return {};
  CacheScan scan{true, std::nullopt};
  if (text.size() == 2) return scan;
  // Each entry is "key":"value", then a comma or the closing brace, which is the last byte.
  for (std::size_t at = 1;;) {
    const auto entry = plain_entry_at(text, at);
    if (!entry || entry->end == text.size()) return {};
    if (entry->key == session_id) scan.agent = std::string(entry->value);
    at = entry->end;
    if (text[at] == '}') return at + 1 == text.size() ? scan : CacheScan{};
    if (text[at] != ',') return {};
    ++at;
  }
}

CacheProbe probe_session_cache(const Kivery& kivery, std::string_view session_id) {
  if (!all_plain(session_id)) return {};
  const auto file = os::FileReader::open_no_follow(kivery.session_cache());
  if (!file || !file->owned_by_user()) return {};
  const std::uint64_t size = file->size();
  if (size <= kWholeReadBytes) return {false, std::nullopt, file->read_at(0, size)};
  // Every piece is held to the compact form's bytes, as the whole-file scan holds the file.
  const auto piece = [&](std::uint64_t at, std::uint64_t length) -> std::optional<std::string> {
    auto bytes = file->read_at(at, static_cast<std::size_t>(std::min(length, size - at)));
    if (!bytes || !all_plain(*bytes)) return std::nullopt;
    return bytes;
  };
  const auto head = piece(0, 2);
  const auto tail = piece(size - 2, 2);
  if (!head || *head != "{\"" || !tail || *tail != "\"}") return {};
  // The session's entry, if there is one, starts in [low, high): at the quote that opens its key.
  std::uint64_t low = 1;
  std::uint64_t high = size - 1;
  while (high - low > kLastStretchBytes) {
    const std::uint64_t middle = low + (high - low) / 2;
    const auto bytes = piece(middle, kPieceBytes);
    if (!bytes) return {};
    const std::size_t comma = bytes->find("\",\"");
    if (comma == std::string::npos) return {};  // entries longer than a piece: read it whole
    // The first entry to start after `middle`; one starting at `middle` itself stays in range.
    const std::uint64_t start = middle + comma + 2;
    if (start >= high) {
      high = middle + 1;
      continue;
    }
    const auto entry = plain_entry_at(*bytes, comma + 2);
    if (!entry) return {};
    if (entry->key < session_id) {
      low = start;
    } else if (entry->key > session_id) {
      high = start;
    } else {
      low = start;
      high = start + 1;
    }
  }
  // Past `high` too, as far as an entry that starts before it may run.
  const auto stretch = piece(low, high - low + kPieceBytes);
  if (!stretch) return {};
  CacheProbe probe{true, std::nullopt, std::nullopt};
  for (std::size_t at = 0; low + at < high;) {
    const auto entry = plain_entry_at(*stretch, at);
    if (!entry || entry->end == stretch->size()) return {};
    if (entry->key > session_id) break;
    if (entry->key == session_id) probe.agent = std::string(entry->value);
    at = entry->end;
    if ((*stretch)[at] == '}') return low + at + 1 == size ? probe : CacheProbe{};
    if ((*stretch)[at] != ',') return {};
    ++at;
  }
  return probe;
}

CacheEntries parse_session_cache(const std::optional<std::string>& text) {
  CacheEntries entries;
  if (!text) return entries;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return entries;
  for (const auto& [session, agent] : json.items()) {
    if (agent.is_string()) entries.emplace(session, agent.get<std::string>());
  }
  return entries;
}

void remember_session(const Kivery& kivery, const std::string& session_id,
                      const std::string& agent) {
  remember_session(kivery, parse_session_cache(read_session_cache(kivery)), session_id, agent);
}

void remember_session(const Kivery& kivery, const CacheEntries& existing,
                      const std::string& session_id, const std::string& agent) {
  CacheEntries kept;
  for (const auto& [session, cached_agent] : existing) {
    if (cached_agent == agent || !is_valid_name(cached_agent)) continue;
    if (path_exists(kivery.perch(cached_agent).dir())) kept.emplace(session, cached_agent);
  }
  kept[session_id] = agent;
  write_json(kivery, nlohmann::json(kept));
}

void forget_agents_sessions(const Kivery& kivery, const std::set<std::string>& agents) {
  const auto text = read_session_cache(kivery);
  if (!text) return;
  // Entries kiv does not read (no string) stay as they are.
  nlohmann::json cache = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!cache.is_object()) return;
  bool dropped = false;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->is_string() && agents.count(it->get<std::string>()) > 0) {
      it = cache.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) write_json(kivery, cache);
}

}  // namespace kiv
