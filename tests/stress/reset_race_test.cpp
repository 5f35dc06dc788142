// `reset-spool --force` run again and again while processes deliver to the same agent: every
// message deliver reported as queued is found afterwards, in the fresh spool or in one set aside,
// and each reset's count of what it moved aside adds up to what the set-aside spools hold.
// Senders follow the cores this test may use. POSIX only (the perch as kiv's own user sees it).
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "kiv/testing/test_support.h"
#include "stress_support.h"
#include "testkit/platform/current_process.h"

namespace stress {
namespace {

namespace fs = std::filesystem;

constexpr int kMessagesPerSender = 120;
constexpr int kResetsAtMost = 150;

// Bodies of every row in the spool at `path`, opened for writing as kiv opens it, so that a
// journal left beside it is rolled back first.
std::vector<std::string> bodies_in_spool(const fs::path& path, std::int64_t& pending) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  std::vector<std::string> bodies;
  if (!db.tableExists("messages")) return bodies;
  SQLite::Statement query(db, "SELECT body, delivered FROM messages");
  while (query.executeStep()) {
    bodies.push_back(query.getColumn(0).getString());
    if (query.getColumn(1).getInt() == 0) ++pending;
  }
  return bodies;
}

TEST(ResetRace, WhatDeliverQueuedIsFoundAndCountedAside) {
  const int senders = std::clamp(static_cast<int>(testkit::usable_cores()) - 1, 2, 6);
  const AgentHome home = make_agent_home("reset-agent", "s-reset");

  std::mutex mutex;
  std::vector<std::string> queued;
  std::vector<std::string> problems;
  std::atomic<int> senders_left{senders};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int m = 0; m < kMessagesPerSender; ++m) {
        const std::string body = fmt::format("s{}-m{}", s, m);
        const auto run = home.kiv({"deliver", "reset-agent", "bob"}, body);
        std::lock_guard lock(mutex);
        // A refusal is honest; what was reported as queued must be somewhere.
        if (run.code == 0 && run.out.rfind("queued message ", 0) == 0) queued.push_back(body);
      }
      --senders_left;
    });
  }
  std::int64_t counted_aside = 0;
  int resets = 0;
  const std::regex waiting("with (\\d+) waiting message");
  while (senders_left.load() > 0 && resets < kResetsAtMost) {
    const auto run = home.kiv({"reset-spool", "reset-agent", "--force"});
    ++resets;
    std::smatch match;
    if (run.code != 0) {
      problems.push_back(fmt::format("reset-spool exit {}: {}", run.code, run.err));
    } else if (std::regex_search(run.out, match, waiting)) {
      counted_aside += std::stoll(match[1]);
    } else if (run.out.find("no spool") == std::string::npos) {
      problems.push_back("reset-spool said no count: " + run.out);
    }
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> found;
  std::int64_t pending_aside = 0;
  for (const auto& entry : fs::directory_iterator(home.perch)) {
    const std::string name = entry.path().filename().string();
    if (name == "spool.db" ||
        (name.starts_with("spool.db.broken-") && name.find("-journal") == std::string::npos)) {
      std::int64_t pending = 0;
      for (auto& body : bodies_in_spool(entry.path(), pending)) found.insert(std::move(body));
      if (name != "spool.db") pending_aside += pending;
    }
  }
  for (const auto& entry : fs::directory_iterator(home.perch / "inbox")) {
    const std::string content = kiv::testing::read_bytes(entry.path());
    found.insert(content.substr(content.find('\n') + 1));
  }

  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  int lost = 0;
  for (const auto& body : queued) {
    if (!found.count(body)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << queued.size() << " messages reported as queued, over " << resets
                     << " resets";
  EXPECT_EQ(counted_aside, pending_aside) << "what the resets said they moved aside";
  EXPECT_GT(resets, 10) << "the resets ran alongside the deliveries";
  RecordProperty("queued", static_cast<int>(queued.size()));
  RecordProperty("resets", resets);
  RecordProperty("senders", senders);
}

}  // namespace
}  // namespace stress
