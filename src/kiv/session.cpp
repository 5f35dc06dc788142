#include "kiv/session.h"

#include <map>
#include <nlohmann/json.hpp>

#include "kiv/error.h"
#include "kiv/files.h"
#include "kiv/name.h"

namespace kiv {
namespace {

using CacheMap = std::map<std::string, std::string>;

CacheMap read_cache(const Kivery& kivery) {
  CacheMap entries;
  const auto text = try_read_file(kivery.session_cache());
  if (!text) return entries;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return entries;
  for (const auto& [session, agent] : json.items()) {
    if (agent.is_string()) entries.emplace(session, agent.get<std::string>());
  }
  return entries;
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
  const CacheMap cache = read_cache(kivery);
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

}  // namespace kiv
