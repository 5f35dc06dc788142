// How soon a waiting `kiv poll --wait` returns a message after the deliver that queued it has
// exited, beside an inotify waiter that only waits for the marker the deliver raises.
//
//   bench_poll [--quick]      --quick: fewer rounds, to try changes
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bench_home.h"
#include "hook_runs.h"
#include "process_timer.h"
#include "table.h"

namespace {

using bench::Command;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 3;

void poll_wake_up(int rounds) {
  const bench::BenchHome home;
  const bench::Agent agent = bench::register_agent(home, "poll-agent");
  const std::string body = (home.home() / "body.txt").string();
  const std::string out = (home.home() / "out.txt").string();
  bench::write_text(body, std::string(200, 'm') + "\n");
  const Command poll(bench::kiv_executable(), {"poll", agent.name, "--wait", "60"}, agent.env);
  const Command floor(bench::installed(FLOOR_WATCH), {agent.perch.string(), ".has-messages"});
  const Command deliver(bench::kiv_executable(), {"deliver", agent.name, "bench-sender"},
                        agent.env);
  std::vector<double> tool;
  std::vector<double> base;
  for (int round = 0; round < kWarmUp + rounds; ++round) {
    Command::Running waiting_poll = poll.start({"/dev/null", out, "/dev/null"});
    Command::Running waiting_floor = floor.start();
    // Long enough for both to have looked once and be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    deliver.run({body});
    const auto delivered = Clock::now();
    const auto floor_woke = waiting_floor.wait();
    const auto poll_woke = waiting_poll.wait();
    if (bench::count_messages(bench::read_text(out)) != 1) {
      throw std::runtime_error("poll did not return the message: " + bench::read_text(out));
    }
    if (round < kWarmUp) continue;
    tool.push_back(std::chrono::duration<double>(poll_woke - delivered).count());
    base.push_back(std::chrono::duration<double>(floor_woke - delivered).count());
  }
  const double t = bench::median(tool);
  const double b = bench::median(base);
  bench::print_row(bench::Row{
      fmt::format("poll --wait: from deliver's exit to poll's return, median of {}", rounds),
      bench::duration_text(t), bench::duration_text(b) + " (an inotify waiter for the marker)",
      std::nullopt, "≤ 5 ms", t <= 0.005});
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  try {
    poll_wake_up(quick ? 10 : 60);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_poll: {}\n", e.what());
    return 1;
  }
  return 0;
}
