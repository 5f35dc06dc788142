#pragma once
// A throw-away data home holding perches laid as `kiv register` lays them and a session cache
// as kiv writes it, for the benchmarks that need many agents.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kiv/store/perch.h"
#include "process_timer.h"
#include "testkit/platform/tempdir.h"

namespace bench {

// agent-00042 and session-00042: sorted by number, so the last one is the last a scan reaches.
std::string agent_name(int index);
std::string session_name(int index);

class BenchHome {
 public:
  BenchHome();

  const std::filesystem::path& home() const { return dir_.path(); }
  kiv::Kivery kivery() const { return kiv::Kivery(home() / ".qel" / "kivery"); }
  // HOME, USERPROFILE, QEL_HOME and KIV_SESSION_ID for a tool run of that session.
  EnvOverrides env(const std::string& session) const;

  // Perches 0 .. count-1, each naming its own session, owned by `owner` (this process: alive).
  void lay_perches(int count, std::int64_t owner = 0) const;
  // The cache after every one of those agents has been looked up once.
  void write_full_cache(int count) const;

 private:
  testkit::TempDir dir_;
};

}  // namespace bench
