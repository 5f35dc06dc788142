#include "kiv/sessions/session_cache.h"

#include <nlohmann/json.hpp>

#include "kiv/base/name.h"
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

// Compact, keys sorted: the form scan_session_cache() reads.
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
  constexpr auto npos = std::string_view::npos;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}' || !all_plain(text)) return {};
  CacheScan scan{true, std::nullopt};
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
    if (text[at] == '}') return at + 1 == text.size() ? scan : CacheScan{};
    if (text[at] != ',') return {};
    ++at;
  }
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
