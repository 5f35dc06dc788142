// In-process session lookup (kiv::find_agent) with 1, 100 and 10,000 perches: warm (the cache
// holds every agent's session, as after each has run once) and cold (no cache: the scan of every
// perch, then the cache written). Google Benchmark times them; the table rows are made from the
// medians of its repetitions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "bench_home.h"
#include "kiv/sessions/session_lookup.h"
#include "table.h"

namespace {

constexpr int kSizes[] = {1, 100, 10000};

// One home per size, laid on first use and kept for every benchmark of that size.
const bench::BenchHome& home_of(int perches) {
  static std::map<int, std::unique_ptr<bench::BenchHome>> homes;
  auto& home = homes[perches];
  if (!home) {
    home = std::make_unique<bench::BenchHome>();
    home->lay_perches(perches);
  }
  return *home;
}

// The last agent: the one a scan reaches last, and whose entry ends the cache.
std::string wanted_session(int perches) { return bench::session_name(perches - 1); }

void look_up(benchmark::State& state, const kiv::Kivery& kivery, const std::string& session) {
  const kiv::SessionLookup lookup = kiv::find_agent(kivery, session);
  if (!lookup.agent) state.SkipWithError("the agent was not found");
  benchmark::DoNotOptimize(lookup);
}

// The cache as it stands once every agent has run.
void warm(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const auto& home = home_of(perches);
  home.write_full_cache(perches);
  const kiv::Kivery kivery = home.kivery();
  const std::string session = wanted_session(perches);
  for (auto _ : state) look_up(state, kivery, session);
}

// The cache as one agent's first run leaves it: its own entry only.
void warm_own(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const auto& home = home_of(perches);
  std::filesystem::remove(home.kivery().session_cache());
  const kiv::Kivery kivery = home.kivery();
  const std::string session = wanted_session(perches);
  look_up(state, kivery, session);  // the scan writes the entry
  for (auto _ : state) look_up(state, kivery, session);
}

void cold(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const auto& home = home_of(perches);
  const kiv::Kivery kivery = home.kivery();
  const std::string session = wanted_session(perches);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(kivery.session_cache());
    state.ResumeTiming();
    look_up(state, kivery, session);
  }
}

// Keeps the median of each benchmark's repetitions, in seconds, by name.
class MedianCollector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed = true;
      if (run.aggregate_name != "median") continue;
      medians[run.run_name.str()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  std::map<std::string, double> medians;
  bool failed = false;
};

std::string size_text(int n) {
  return n >= 10000 ? fmt::format("{},{:03}", n / 1000, n % 1000) : std::to_string(n);
}

}  // namespace

int main(int argc, char** argv) {
  for (const int n : kSizes) {
    for (const auto& [name, fn] :
         {std::pair{"warm", &warm}, std::pair{"warm_own", &warm_own}, std::pair{"cold", &cold}}) {
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(n)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  if (collector.failed) {
    fmt::print(stderr, "bench_session_lookup: a lookup failed\n");
    return 1;
  }
  const auto median_of = [&](const char* kind, int n) {
    const auto it = collector.medians.find(fmt::format("{}/{}/repeats:5", kind, n));
    return it == collector.medians.end() ? std::optional<double>()
                                         : std::optional<double>(it->second);
  };
  for (const auto& [kind, cache] : {std::pair{"warm", "every agent's session"},
                                    std::pair{"warm_own", "its own session only"}}) {
    const auto at_one = median_of(kind, 1);
    for (const int n : kSizes) {
      const auto w = median_of(kind, n);
      if (!w || !at_one) continue;
      // A hit in a big cache of every agent's session takes a few small reads, a share of the
      // lookup in-process that carries no goal: the whole hook-check run (bench_tool) does.
      const bool goal = n == 10000 && std::string_view(kind) == "warm_own";
      bench::print_row({fmt::format("session lookup in-process, {} perches, warm, cache of {}",
                                    size_text(n), cache),
                        bench::duration_text(*w), bench::duration_text(*at_one) + " (1 perch)",
                        *w / *at_one, goal ? "≤ 1.10x" : (n == 10000 ? "printed" : "—"),
                        goal ? std::optional<bool>(*w / *at_one <= 1.1) : std::nullopt});
    }
  }
  for (const int n : kSizes) {
    const auto c = median_of("cold", n);
    const auto w = median_of("warm_own", n);
    if (!c || !w) continue;
    bench::print_row(
        {fmt::format("session lookup in-process, {} perches, cold (no cache)", size_text(n)),
         fmt::format("{} ({} per perch)", bench::duration_text(*c), bench::duration_text(*c / n)),
         bench::duration_text(*w) + " (warm)", *c / *w, n == 10000 ? "printed" : "—",
         std::nullopt});
  }
  return 0;
}
