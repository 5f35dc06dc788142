// hook-check killed with SIGKILL at random moments while 1,000 messages drain (spool rows and
// inbox files mixed): nothing is lost, a message comes out again only after a run that printed
// it was killed, and the spool is still a sound database afterwards. POSIX only (SIGKILL).
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "kiv/testing/test_support.h"
#include "stress_support.h"
#include "testkit/platform/process.h"

namespace stress {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr int kSpoolRows = 900;
constexpr int kInboxFiles = 100;
constexpr int kDrainRunsAtMost = 400;
// Bodies this long make a call hand over about 4 (the host's cap on a hook's context, 10,000
// units), so the drain takes a couple of hundred whole runs and outlasts the rounds.
constexpr std::size_t kPadding = 2000;

std::string body_of(std::string_view key) {
  return fmt::format("{}-{}", key, std::string(kPadding, 'x'));
}
std::string key_of(const std::string& body) { return body.substr(0, body.rfind('-')); }

struct CheckRun {
  bool killed = false;    // ended by our SIGKILL, not by itself
  bool complete = false;  // its output is a whole hook output (it exited 0, or the kill came late)
  std::vector<std::string> bodies;
  std::string err;
  int code = 0;
  std::chrono::microseconds took{0};  // from the start to the end of its output
};

// One hook-check, killed after `delay` unless it has ended by then.
CheckRun run_hook_check(const AgentHome& home, std::chrono::microseconds delay) {
  const auto start = Clock::now();
  testkit::Child child = testkit::Child::spawn(
      testkit::Command{KIV_EXECUTABLE, {"hook-check"}, home.env, std::nullopt});
  child.write_input(home.payload());
  child.close_input();
  testkit::ChildOutput output;
  Clock::time_point end;
  std::thread reader([&] {
    output = child.drain();
    end = Clock::now();
  });
  std::this_thread::sleep_for(delay);
  // Not yet reaped, so the id is still this child's even when it has exited.
  ::kill(static_cast<pid_t>(child.id()), SIGKILL);
  reader.join();
  CheckRun run;
  run.code = child.wait();
  run.killed = run.code == testkit::kSignalExitBase + SIGKILL;
  run.took = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
  run.err = output.err;
  try {
    run.bodies = output.out.empty() ? std::vector<std::string>{} : handed_over_bodies(output.out);
    run.complete = true;
  } catch (const std::exception&) {
    run.bodies = message_bodies(output.out);  // what a reader of the cut-off text would see
  }
  return run;
}

CheckRun run_to_end(const AgentHome& home) {
  const auto run = home.kiv({"hook-check"}, home.payload());
  CheckRun result;
  result.code = run.code;
  result.err = run.err;
  result.complete = run.code == 0;
  result.bodies = run.out.empty() ? std::vector<std::string>{} : handed_over_bodies(run.out);
  return result;
}

TEST(AtLeastOnceUnderKills, TwoHundredKillsWhileAThousandMessagesDrain) {
  const AgentHome home = make_agent_home("crash-agent", "s-crash");
  std::vector<std::string> rows;
  for (int i = 0; i < kSpoolRows; ++i) rows.push_back(body_of(fmt::format("row-{}", i)));
  seed_rows(home.perch / "spool.db", rows);
  for (int i = 0; i < kInboxFiles; ++i) {
    // Stamps between the rows' created_at seconds, so both stores feed every batch.
    kiv::testing::write_inbox_file(home.perch, fmt::format("{}000000500", i * 9),
                                   "__REPLY_TO__:stress\n" + body_of(fmt::format("file-{}", i)));
  }
  kiv::testing::write_bytes(home.perch / ".has-messages", "");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("kill timing seed {}", seed));
  std::mt19937 random(seed);
  // Kill moments spread over a whole run, most of them before its end: learnt from the runs
  // that ended by themselves, so they keep landing as the runs get shorter (less left to drain,
  // or a faster build).
  auto typical = std::chrono::microseconds(30'000);
  std::vector<CheckRun> runs;
  int ended_alone = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::uniform_int_distribution<long> pick(0, typical.count() * 6 / 5);
    CheckRun run = run_hook_check(home, std::chrono::microseconds(pick(random)));
    if (!run.killed) ++ended_alone;
    if (!run.killed) typical = (typical * 3 + run.took) / 4;
    runs.push_back(std::move(run));
  }
  for (int i = 0; i < kDrainRunsAtMost; ++i) {
    CheckRun run = run_to_end(home);
    const bool empty = run.bodies.empty();
    runs.push_back(std::move(run));
    if (empty) break;
  }

  std::map<std::string, std::vector<std::size_t>> printed_by;  // body -> runs that printed it
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const CheckRun& run = runs[r];
    if (!run.killed) {
      EXPECT_EQ(run.code, 0) << "run " << r;
      EXPECT_EQ(run.err, "") << "run " << r;
    }
    for (const auto& body : run.bodies) printed_by[key_of(body)].push_back(r);
  }
  int lost = 0;
  for (int i = 0; i < kSpoolRows + kInboxFiles; ++i) {
    const std::string body =
        i < kSpoolRows ? fmt::format("row-{}", i) : fmt::format("file-{}", i - kSpoolRows);
    const auto& printers = printed_by[body];
    const bool handed = std::any_of(printers.begin(), printers.end(),
                                    [&](std::size_t r) { return runs[r].complete; });
    if (!handed) ++lost;
    EXPECT_TRUE(handed) << body << " never reached a complete output";
    // Every printing but the last must have been in a run that was killed.
    for (std::size_t k = 0; k + 1 < printers.size(); ++k) {
      EXPECT_TRUE(runs[printers[k]].killed)
          << body << " printed again after run " << printers[k] << ", which ended by itself";
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(printed_by.size(), static_cast<std::size_t>(kSpoolRows + kInboxFiles));

  SQLite::Database db(home.perch / "spool.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages").getInt64(), kSpoolRows);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE delivered = 1").getInt64(),
            kSpoolRows);
  EXPECT_TRUE(fs::is_empty(home.perch / "inbox")) << "claims or files left behind";
  EXPECT_FALSE(fs::exists(home.perch / ".has-messages"));
  const auto killed =
      std::count_if(runs.begin(), runs.end(), [](const CheckRun& r) { return r.killed; });
  RecordProperty("killed_runs", static_cast<int>(killed));
  RecordProperty("runs_that_ended_alone", ended_alone);
  RecordProperty("drain_runs", static_cast<int>(runs.size()) - kRounds);
  EXPECT_GT(killed, kRounds / 2) << "the kills came too late to test anything";
  const auto killed_mid_hand_over = std::count_if(
      runs.begin(), runs.end(), [](const CheckRun& r) { return r.killed && !r.bodies.empty(); });
  RecordProperty("killed_after_printing", static_cast<int>(killed_mid_hand_over));
}

// deliver ended by SIGTERM or SIGINT at random moments, some of them inside its commit: a
// killed writer's journal is rolled back by whoever comes next, so list reads the spool, a
// plain reset-spool finds it sound, and every message deliver reported as queued is there.
TEST(DeliverKills, AKilledWritersJournalNeverReadsAsDamage) {
  constexpr int kKills = 300;
  const AgentHome home = make_agent_home("kill-agent", "s-kill");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("kill timing seed {}", seed));
  std::mt19937 random(seed);
  auto typical = std::chrono::microseconds(5'000);
  std::vector<std::string> queued;
  int killed = 0;
  int unreadable = 0;
  for (int round = 0; round < kKills; ++round) {
    const std::string body = fmt::format("kill-{}", round);
    const auto start = Clock::now();
    testkit::Child child = testkit::Child::spawn(
        testkit::Command{KIV_EXECUTABLE, {"deliver", "kill-agent", "bob"}, home.env, std::nullopt});
    child.write_input(body);
    child.close_input();
    testkit::ChildOutput output;
    Clock::time_point end;
    std::thread reader([&] {
      output = child.drain();
      end = Clock::now();
    });
    std::uniform_int_distribution<long> pick(0, typical.count() * 6 / 5);
    std::this_thread::sleep_for(std::chrono::microseconds(pick(random)));
    ::kill(static_cast<pid_t>(child.id()), round % 2 == 0 ? SIGTERM : SIGINT);
    reader.join();
    const int code = child.wait();
    if (code == 0) {
      typical =
          (typical * 3 + std::chrono::duration_cast<std::chrono::microseconds>(end - start)) / 4;
      if (output.out.rfind("queued message ", 0) == 0) queued.push_back(body);
    } else if (code > testkit::kSignalExitBase) {
      ++killed;
      // Kills that always come before the commit test nothing: let them come later.
      typical += typical / 20;
    }
    // What a user runs next: the listing must read the spool whatever the kill left.
    if (round % 10 == 9) {
      const auto list = home.kiv({"list", "--json"});
      const auto row = nlohmann::json::parse(list.out, nullptr, false);
      if (list.code != 0 || !row.is_object() || !row["pending"].is_number()) {
        ++unreadable;
        ADD_FAILURE() << "list after round " << round << ": " << list.out << list.err;
      }
    }
  }
  const auto reset = home.kiv({"reset-spool", "kill-agent"});
  EXPECT_EQ(reset.code, 1) << "a sound spool is not set aside: " << reset.out << reset.err;
  EXPECT_NE(reset.err.find("reads fine"), std::string::npos) << reset.err;
  std::set<std::string> pending;
  {
    SQLite::Database db(home.perch / "spool.db", SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    SQLite::Statement rows(db, "SELECT body FROM messages WHERE delivered = 0");
    while (rows.executeStep()) pending.insert(rows.getColumn(0).getString());
  }
  int lost = 0;
  for (const auto& body : queued) lost += pending.count(body) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0) << "of " << queued.size() << " reported as queued";
  EXPECT_EQ(unreadable, 0);
  EXPECT_GT(killed, kKills / 4) << "the kills came too late to test anything";
  RecordProperty("killed", killed);
  RecordProperty("queued", static_cast<int>(queued.size()));
}

}  // namespace
}  // namespace stress
