/*
 * Sets up a throw-away home directory on disk and fills it with numbered agents for the
 * benchmarks. Perches and cache entries take their names from the same two functions, so the entry
 * for an index points at the perch of that index. The environment it hands out directs a child
 * process to this home.
 */
#include "bench_home.h"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

namespace bench {

// Padding to five digits keeps text order equal to number order up to index 99999: 42 gives
// agent-00042, which sorts before agent-00100.
std::string agent_name(int index) { return fmt::format("agent-{:05}", index); }
std::string session_name(int index) { return fmt::format("session-{:05}", index); }

BenchHome::BenchHome() : dir_(testkit::TempDir::create()) {
  std::filesystem::create_directories(kivery().dir());
  // Private, as kiv makes them: a run that had to close them would say so on stderr.
  for (const auto& dir : {kivery().dir().parent_path(), kivery().dir()}) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
}

EnvOverrides BenchHome::env(const std::string& session) const {
  return {{"HOME", home().string()},
          {"USERPROFILE", home().string()},
          {"QEL_HOME", (home() / ".qel").string()},
          {"KIV_SESSION_ID", session}};
}

void BenchHome::lay_perches(int count, std::int64_t owner) const {
  const kiv::Kivery k = kivery();
  for (int i = 0; i < count; ++i) {
    kiv::PerchInfo info;
    info.kiv_id = agent_name(i);
    info.started = "12:00:00 UTC";
    info.pid = owner != 0 ? owner : ::getpid();
    info.session_id = session_name(i);
    kiv::write_perch(k.perch(agent_name(i)), info);
  }
}

void BenchHome::write_full_cache(int count) const {
  std::map<std::string, std::string> entries;
  for (int i = 0; i < count; ++i) entries.emplace(session_name(i), agent_name(i));
  write_text(kivery().session_cache().string(), nlohmann::json(entries).dump());
}

}  // namespace bench
