// A spool another process keeps locked, through the built kiv: hooks give up without handing
// anything over (so nothing comes out twice), and deliver takes the inbox instead.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "kiv/os/files.h"
#include "kiv/store/spool.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

enum class Held { kWriteLock, kReader };

// The test's own connection keeps the spool locked while it lives: a writer's exclusive lock, or
// a reader part-way through a read (which makes a writer's commit wait).
class SpoolLock {
 public:
  SpoolLock(const fs::path& spool, Held held)
      : db_(spool, SQLite::OPEN_READWRITE, 0),
        txn_(db_, held == Held::kWriteLock ? SQLite::TransactionBehavior::EXCLUSIVE
                                           : SQLite::TransactionBehavior::DEFERRED) {
    if (held == Held::kReader) db_.execAndGet("SELECT COUNT(*) FROM messages");
  }

 private:
  SQLite::Database db_;
  SQLite::Transaction txn_;
};

class BusySpoolCliTest : public testing::CliFixture, public ::testing::WithParamInterface<Held> {
 protected:
  fs::path spool() const { return perch("alice") / "spool.db"; }
  ProgramRun hook_check() const { return CliFixture::hook_check("s-alice"); }
  void SetUp() override {
    ASSERT_EQ(kiv({"register", "alice", "--session", "s-alice"}).code, 0);
    ASSERT_EQ(kiv({"deliver", "alice", "bob"}, "first").code, 0);
  }
};

TEST_P(BusySpoolCliTest, AHookLeavesEverythingPendingAndSaysSoInOneLine) {
  auto lock = std::make_unique<SpoolLock>(spool(), GetParam());
  const ProgramRun blocked = hook_check();
  lock.reset();
  EXPECT_EQ(blocked.code, 0);
  EXPECT_EQ(blocked.out.find("first"), std::string::npos) << "nothing handed over: " << blocked.out;
  ASSERT_EQ(testing::lines_of(blocked.err).size(), 1u) << blocked.err;
  EXPECT_NE(blocked.err.find("messages for alice stay pending: its spool is busy"),
            std::string::npos)
      << blocked.err;
  EXPECT_EQ(testing::count_rows(spool(), 0), 1);
  EXPECT_TRUE(path_exists(perch("alice") / ".has-messages"));

  // Once the lock is gone the message goes out, once.
  EXPECT_NE(hook_check().out.find("first"), std::string::npos);
  EXPECT_EQ(hook_check().out.find("first"), std::string::npos) << "handed over twice";
  EXPECT_EQ(testing::count_rows(spool(), 0), 0);
}

TEST_P(BusySpoolCliTest, DeliverQueuesInTheInbox) {
  auto lock = std::make_unique<SpoolLock>(spool(), GetParam());
  const ProgramRun delivered = kiv({"deliver", "alice", "bob"}, "second");
  lock.reset();
  ASSERT_EQ(delivered.code, 0) << delivered.err;
  EXPECT_NE(delivered.out.find("in the inbox (the spool is busy)"), std::string::npos)
      << delivered.out;
  EXPECT_EQ(testing::count_rows(spool(), 0), 1) << "the spool kept only the first";
  const ProgramRun check = hook_check();
  const auto first = check.out.find("first");
  const auto second = check.out.find("second");
  EXPECT_NE(first, std::string::npos) << check.out;
  EXPECT_NE(second, std::string::npos) << check.out;
  EXPECT_LT(first, second) << "in the order they were sent";
}

INSTANTIATE_TEST_SUITE_P(Locks, BusySpoolCliTest,
                         ::testing::Values(Held::kWriteLock, Held::kReader), [](const auto& info) {
                           return info.param == Held::kWriteLock ? "WriteLock" : "Reader";
                         });

}  // namespace
}  // namespace kiv
