#include "kiv/session.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "kiv/error.h"
#include "kiv/files.h"
#include "kiv/name.h"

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
  if (!is_valid_name(agent)) return false;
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

}  // namespace

void remember_session(const Kivery& kivery, const std::string& session_id,
                      const std::string& agent) {
  write_cache(kivery, read_cache(kivery), session_id, agent);
}

SessionLookup find_agent(const Kivery& kivery, const std::string& session_id) {
  SessionLookup lookup;
  const auto text = read_own_file(kivery.session_cache());
  if (text) {
    const PlainScan scan = scan_plain_cache(*text, session_id);
    if (scan.plain && scan.agent && perch_names_session(kivery, *scan.agent, session_id)) {
      lookup.agent = scan.agent;
      return lookup;
    }
  }
  const CacheMap cache = parse_cache(text);
  if (const auto it = cache.find(session_id);
      it != cache.end() && perch_names_session(kivery, it->second, session_id)) {
    lookup.agent = it->second;
    return lookup;
  }
  for (const auto& agent : kivery.agents()) {
    if (!perch_names_session(kivery, agent, session_id)) continue;
    lookup.agent = agent;
    try {
      write_cache(kivery, cache, session_id, agent);
    } catch (const Error& e) {
      lookup.cache_problem = e.what();
    }
    break;
  }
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
