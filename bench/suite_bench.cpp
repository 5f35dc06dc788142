// The hook_chain suite against this build's kiv: wall time with every core and with one thread,
// beside its floor, the sum of the tool runs it makes. The floor comes from a build of the suite
// whose tool is tool_timer, which runs the real kiv and logs how long each run took.
#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "process_timer.h"
#include "table.h"
#include "testkit/platform/tempdir.h"

namespace {

constexpr int kRuns = 15;

struct ToolRuns {
  std::size_t count = 0;
  double seconds = 0;
};

ToolRuns read_log(const std::string& path) {
  std::istringstream lines(bench::read_text(path));
  ToolRuns runs;
  long long ns = 0;
  while (lines >> ns) {
    ++runs.count;
    runs.seconds += static_cast<double>(ns) * 1e-9;
  }
  return runs;
}

}  // namespace

int main() {
  try {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto scratch = testkit::TempDir::create();
    const std::string log = (scratch.path() / "tool-runs.log").string();
    const bench::Command parallel(HOOK_CHAIN, {"--test-threads", std::to_string(cores)});
    const bench::Command serial(HOOK_CHAIN, {"--test-threads", "1"});
    const bench::Command timed(HOOK_CHAIN_TIMED, {"--test-threads", "1"},
                               {{"BENCH_TOOL_LOG", log}});

    std::vector<double> parallel_wall;
    std::vector<double> serial_wall;
    std::vector<double> floor;
    std::size_t tool_runs = 0;
    for (int i = 0; i < kRuns + 2; ++i) {
      bench::write_text(log, "");
      const double p = parallel.run();
      const double s = serial.run();
      timed.run();
      const ToolRuns runs = read_log(log);
      if (i < 2) continue;
      parallel_wall.push_back(p);
      serial_wall.push_back(s);
      floor.push_back(runs.seconds);
      tool_runs = runs.count;
    }
    const double f = bench::median(floor);
    const std::string floor_text =
        fmt::format("{} ({} tool runs)", bench::duration_text(f), tool_runs);
    const double p = bench::median(parallel_wall);
    const double s = bench::median(serial_wall);
    bench::print_row(
        {fmt::format("hook_chain, 7 scenarios, --test-threads {}, median of {}", cores, kRuns),
         bench::duration_text(p), floor_text, p / f, "—", std::nullopt});
    bench::print_row({fmt::format("hook_chain, 7 scenarios, --test-threads 1, median of {}", kRuns),
                      bench::duration_text(s), floor_text, s / f, "—", std::nullopt});
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_suite: {}\n", e.what());
    return 1;
  }
  return 0;
}
