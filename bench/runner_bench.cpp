// The testkit runner against GoogleTest on the same 10,000 trivial scenarios (both programs are
// generated at build time): one thread, every core (GoogleTest: one shard per core, all started
// together), listing them all, and running the 1,000 a filter selects.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "process_timer.h"
#include "table.h"

namespace {

// Rounds that count, for each side; compare runs one more and drops it.
constexpr int kRuns = 11;

using Run = std::function<double()>;

// Both sides interleaved, medians of each.
void compare(const std::string& figure, const Run& ours, const Run& theirs,
             std::optional<bool (*)(double)> goal, const std::string& goal_text) {
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < kRuns + 1; ++i) {
    const double x = ours();
    const double y = theirs();
    // The first pair only warms things up; its times are thrown away.
    if (i == 0) continue;
    a.push_back(x);
    b.push_back(y);
  }
  // Below 1 means the first program was quicker: medians of 0.8 s and 1.0 s give 0.80x.
  const double ratio = bench::median(a) / bench::median(b);
  bench::print_row({figure, bench::duration_text(bench::median(a)),
                    bench::duration_text(bench::median(b)) + " (GoogleTest)", ratio, goal_text,
                    goal ? std::optional<bool>((*goal)(ratio)) : std::nullopt});
}

// Every shard at once; the wall time until the last has finished.
double gtest_shards(unsigned shards) {
  // Each command carries its own shard index, so with 8 shards the processes get 0 to 7 and split
  // the tests between them. All are built before the clock starts.
  std::vector<bench::Command> commands;
  for (unsigned i = 0; i < shards; ++i) {
    commands.emplace_back(SYNTHETIC_GTEST, std::vector<std::string>{},
                          bench::EnvOverrides{{"GTEST_TOTAL_SHARDS", std::to_string(shards)},
                                              {"GTEST_SHARD_INDEX", std::to_string(i)}});
  }
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope ends by joining every thread, so the clock is read after the slowest shard.
    // The threads hold references into the command list, which must not change while they run.
    std::vector<std::jthread> running;
    for (const auto& command : commands) running.emplace_back([&command] { command.run(); });
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two verdicts differ only at exactly 1.0. They judge the unrounded ratio, so 1.004 fails here
// although the table prints it as 1.00x.
bool no_slower(double ratio) { return ratio <= 1.0; }
bool faster(double ratio) { return ratio < 1.0; }

}  // namespace

int main() {
  try {
    // hardware_concurrency may return 0 when the count is unknown; at least one thread and one
    // shard are needed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto run = [](const char* program, std::vector<std::string> args) {
      // The closure owns the prepared command, so arguments and environment are flattened once and
      // each call only runs it.
      return [command = bench::Command(program, std::move(args))] { return command.run(); };
    };
    compare("runner: 10,000 trivial scenarios, one thread",
            run(SYNTHETIC_TESTKIT, {"--test-threads", "1"}), run(SYNTHETIC_GTEST, {}), no_slower,
            "≤ 1.00x");
    compare(
        fmt::format("runner: 10,000 trivial scenarios, all {} cores", cores),
        run(SYNTHETIC_TESTKIT, {"--test-threads", std::to_string(cores)}),
        [cores] { return gtest_shards(cores); }, faster, "< 1.00x");
    compare("runner: listing 10,000", run(SYNTHETIC_TESTKIT, {"--list"}),
            run(SYNTHETIC_GTEST, {"--gtest_list_tests"}), std::nullopt, "—");
    // The testkit program takes the pattern as a plain argument; GoogleTest needs the stars to
    // match it anywhere in a full test name.
    compare("runner: filter selecting 1,000 of 10,000, run on one thread",
            run(SYNTHETIC_TESTKIT, {"trivial_01", "--test-threads", "1"}),
            run(SYNTHETIC_GTEST, {"--gtest_filter=*trivial_01*"}), std::nullopt, "—");
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_runner: {}\n", e.what());
    return 1;
  }
  return 0;
}
