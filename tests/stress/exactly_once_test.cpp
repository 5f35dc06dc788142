// Processes delivering to one agent while hook-check loops drain it, as the host does with
// parallel tool calls: every message reaches exactly one hook output. The number of processes
// follows the cores this test may use (at least two of each, so hand-overs always race), and
// the message count is the test's parameter, so the run proves the property in bounded time on
// a small machine and under heavier contention on a large one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "kiv/testing/test_support.h"
#include "stress_support.h"
#include "testkit/platform/current_process.h"

namespace stress {
namespace {

struct Load {
  int senders;
  int checkers;
};

Load load_for(unsigned cores) {
  const int n = static_cast<int>(cores);
  return {std::clamp(n, 2, 8), std::clamp(n / 2, 2, 4)};
}

std::string body(int sender, int message) { return fmt::format("s{}-m{}", sender, message); }

class ExactlyOnce : public ::testing::TestWithParam<int> {};

TEST_P(ExactlyOnce, EveryMessageReachesOneHookOutput) {
  const int messages = GetParam();
  const Load load = load_for(testkit::usable_cores());
  const AgentHome home = make_agent_home("busy-agent", "s-busy");

  std::atomic<int> senders_left{load.senders};
  std::mutex mutex;
  std::map<std::string, int> seen;
  std::vector<std::string> problems;
  std::atomic<int> checks{0};
  std::atomic<int> through_inbox{0};  // queued while the spool stayed locked
  std::atomic<int> gave_up{0};        // hooks that found the spool locked too long: no loss

  std::vector<std::thread> threads;
  for (int s = 0; s < load.senders; ++s) {
    threads.emplace_back([&, s] {
      // Sender s takes messages s, s + senders, ...: together exactly `messages`.
      for (int m = s; m < messages; m += load.senders) {
        const auto run =
            home.kiv({"deliver", "busy-agent", fmt::format("sender-{}", s)}, body(s, m));
        if (run.out.find("in the inbox") != std::string::npos) ++through_inbox;
        if (run.code != 0) {
          std::lock_guard lock(mutex);
          problems.push_back(fmt::format("deliver {} exit {}: {}", body(s, m), run.code, run.err));
        }
      }
      --senders_left;
    });
  }
  for (int c = 0; c < load.checkers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        // Decided before the run, so the run that ends the loop saw every delivery finished.
        const bool senders_done = senders_left.load() == 0;
        const auto run = home.kiv({"hook-check"}, home.payload());
        ++checks;
        std::lock_guard lock(mutex);
        const bool busy = run.err.find("stay pending: its spool is busy") != std::string::npos &&
                          kiv::testing::lines_of(run.err).size() == 1;
        if (busy) ++gave_up;
        if (run.code != 0 || (!run.err.empty() && !busy)) {
          problems.push_back(fmt::format("hook-check exit {}: {}", run.code, run.err));
        }
        if (kiv::testing::hands_nothing_over(run.out)) {
          if (senders_done) return;
          continue;
        }
        try {
          for (const auto& handed : handed_over_bodies(run.out)) ++seen[handed];
        } catch (const std::exception& e) {
          problems.emplace_back(e.what());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(messages));
  for (int s = 0; s < load.senders; ++s) {
    for (int m = s; m < messages; m += load.senders) {
      const auto it = seen.find(body(s, m));
      EXPECT_TRUE(it != seen.end() && it->second == 1)
          << body(s, m) << " seen " << (it == seen.end() ? 0 : it->second);
    }
  }
  const auto spool = home.perch / "spool.db";
  EXPECT_EQ(kiv::testing::count_rows(spool, 1) + through_inbox.load(), messages);
  EXPECT_EQ(kiv::testing::count_rows(spool, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(home.perch / ".has-messages"));
  RecordProperty("senders", load.senders);
  RecordProperty("checkers", load.checkers);
  RecordProperty("hook_checks", checks.load());
  RecordProperty("hooks_that_gave_up", gave_up.load());
}

// 2000 messages: about 25 s of two senders racing two checkers on two cores (release build).
INSTANTIATE_TEST_SUITE_P(Messages, ExactlyOnce, ::testing::Values(2000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace stress
