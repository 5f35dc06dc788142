// Many deliveries racing many hook-checks for one agent: every message comes out exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "kiv/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr int kSenders = 8;
constexpr int kMessagesPerSender = 200;
constexpr int kCheckers = 4;

// Runs the real executable as separate processes, so the locking is tested between processes: 8
// senders times 200 messages make 1600 deliveries, raced by 4 checkers.
TEST(ConcurrencyTest, EveryMessageIsHandedOverExactlyOnce) {
  const testkit::TempDir home = testkit::TempDir::create();
  const fs::path perch =
      testing::lay_perch(home.path() / ".qel" / "kivery", "busy-agent", "s-busy", 1);
  const std::vector<std::pair<std::string, std::string>> env{
      {"HOME", home.path().string()},
      {"QEL_HOME", (home.path() / ".qel").string()},
      {"KIV_SESSION_ID", "s-busy"},
  };

  std::atomic<int> failed_deliveries{0};
  std::atomic<int> through_inbox{0};  // queued while the spool stayed locked
  // Reaches 0 when the last sender thread is done, which tells the checkers that an empty answer
  // is final.
  std::atomic<int> senders_left{kSenders};
  std::mutex seen_mutex;
  std::map<std::string, int> seen;
  std::vector<std::string> check_problems;

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int m = 0; m < kMessagesPerSender; ++m) {
        const auto run = testing::run_program(
            KIV_EXECUTABLE, {"deliver", "busy-agent", fmt::format("sender-{}", s)}, env,
            fmt::format("p{}-m{}", s, m));
        if (run.out.find("in the inbox") != std::string::npos) ++through_inbox;
        if (run.code != 0) {
          ++failed_deliveries;
          std::lock_guard lock(seen_mutex);
          check_problems.push_back("deliver: " + run.err);
        }
      }
      --senders_left;
    });
  }
  for (int c = 0; c < kCheckers; ++c) {
    threads.emplace_back([&] {
      // Captures bodies such as p3-m17 just before the closing tag, which name the sender and
      // message uniquely.
      const std::regex body(">(p\\d+-m\\d+)</message>");
      for (;;) {
        // Must be read before the check runs. If it were read afterwards, a last message could
        // land between an empty check and the load, and the checker would leave without it.
        const bool last_round = senders_left.load() == 0;
        const auto run = testing::run_program(KIV_EXECUTABLE, {"hook-check"}, env,
                                              "{\"session_id\":\"s-busy\"}");
        // Taken after the program has ended, so the lock guards the shared results without making
        // the checks take turns.
        std::lock_guard lock(seen_mutex);
        if (run.code != 0 || !run.err.empty()) check_problems.push_back("hook-check: " + run.err);
        if (run.out.empty()) {
          if (last_round) return;
          continue;
        }
        const auto json = nlohmann::json::parse(run.out);
        const std::string context = json["hookSpecificOutput"]["additionalContext"];
        for (std::sregex_iterator it(context.begin(), context.end(), body), end; it != end; ++it) {
          // Counts instead of just remembering, so a message handed over twice shows up as 2.
          ++seen[(*it)[1].str()];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failed_deliveries.load(), 0);
  // The streamed front() is evaluated only when the expectation fails, so it is not called on an
  // empty vector.
  EXPECT_TRUE(check_problems.empty()) << check_problems.front();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kMessagesPerSender));
  for (const auto& [message, times] : seen) EXPECT_EQ(times, 1) << message;
  // Small messages that went through the inbox leave no row in the spool, so settled rows and
  // inbox deliveries together must make 1600.
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 1) + through_inbox.load(),
            kSenders * kMessagesPerSender);
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 0);
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
}

}  // namespace
}  // namespace kiv
