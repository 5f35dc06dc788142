// Eight processes delivering 500 messages each to one agent while four hook-check loops drain it,
// as the host does with parallel tool calls: every message reaches exactly one hook output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "kiv/test_support.h"
#include "stress_support.h"

namespace stress {
namespace {

constexpr int kSenders = 8;
constexpr int kMessagesPerSender = 500;
constexpr int kCheckers = 4;

TEST(ExactlyOnce, EightSendersFourCheckersEveryMessageOnce) {
  const AgentHome home = make_agent_home("busy-agent", "s-busy");

  std::atomic<int> senders_left{kSenders};
  std::mutex mutex;
  std::map<std::string, int> seen;
  std::vector<std::string> problems;
  std::atomic<int> checks{0};
  std::atomic<int> through_inbox{0};  // queued while the spool stayed locked

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int m = 0; m < kMessagesPerSender; ++m) {
        const auto run = kiv::testing::run_program(
            KIV_EXECUTABLE, {"deliver", "busy-agent", fmt::format("sender-{}", s)}, home.env,
            fmt::format("s{}-m{}", s, m));
        if (run.out.find("in the inbox") != std::string::npos) ++through_inbox;
        if (run.code != 0) {
          std::lock_guard lock(mutex);
          problems.push_back(fmt::format("deliver s{}-m{} exit {}: {}", s, m, run.code, run.err));
        }
      }
      --senders_left;
    });
  }
  for (int c = 0; c < kCheckers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        // Decided before the run, so the run that ends the loop saw every delivery finished.
        const bool senders_done = senders_left.load() == 0;
        const auto run =
            kiv::testing::run_program(KIV_EXECUTABLE, {"hook-check"}, home.env, home.payload());
        ++checks;
        std::lock_guard lock(mutex);
        if (run.code != 0 || !run.err.empty()) {
          problems.push_back(fmt::format("hook-check exit {}: {}", run.code, run.err));
        }
        if (run.out.empty()) {
          if (senders_done) return;
          continue;
        }
        try {
          for (const auto& body : handed_over_bodies(run.out)) ++seen[body];
        } catch (const std::exception& e) {
          problems.emplace_back(e.what());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kMessagesPerSender));
  for (int s = 0; s < kSenders; ++s) {
    for (int m = 0; m < kMessagesPerSender; ++m) {
      const auto it = seen.find(fmt::format("s{}-m{}", s, m));
      EXPECT_TRUE(it != seen.end() && it->second == 1)
          << fmt::format("s{}-m{}", s, m) << " seen " << (it == seen.end() ? 0 : it->second);
    }
  }
  const auto spool = home.perch / "spool.db";
  EXPECT_EQ(kiv::testing::count_rows(spool, 1) + through_inbox.load(),
            kSenders * kMessagesPerSender);
  EXPECT_EQ(kiv::testing::count_rows(spool, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(home.perch / ".has-messages"));
  RecordProperty("hook_checks", checks.load());
}

}  // namespace
}  // namespace stress
