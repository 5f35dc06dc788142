/*
 * Runs hand_over against a real SQLite spool and inbox directory in a temporary tree, then checks
 * what reached the emit callback, how rows are marked, which files remain and whether the marker
 * is up. The clock is an argument, so expiry and retention are tested by passing later times
 * instead of waiting. Tests that need something to happen in the middle of a hand-over do it
 * inside the emit callback, which runs after the batch is marked and before the commit. The
 * failure tests provoke an error before or during the emit and then require rows, files and marker
 * to be as they were.
 */
#include "kiv/delivery/handover.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#endif

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/store/spool.h"
#include "kiv/store/spool_quiet.h"
#include "kiv/store/waiting.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

// Far later than the default created_at of 100 in queue(), so a row queued with ttl 0 is handed
// over here only because a ttl of 0 means no expiry.
constexpr std::int64_t kNow = 1'800'000'000;

class HandOverTest : public ::testing::Test {
 protected:
  HandOverTest() { testing::lay_perch(kivery_.dir(), "agent", "s", 1); }

  // Runs a hand-over that records every emitted batch.
  HandOverResult run(const HandOverLimits& limits = {}) {
    // Each emit appends a copy of its batch, so batches_.size() counts emits; a run with nothing
    // to hand over must leave it unchanged.
    return hand_over(
        perch_, kNow, [&](const std::vector<Message>& batch) { batches_.push_back(batch); },
        limits);
  }
  // Does not raise the marker: a test that wants it up calls raise_marker() itself. The Spool is a
  // temporary that is gone when the statement ends, before any hand-over needs the write lock.
  void queue(const std::string& body, std::int64_t created_at = 100, std::int64_t ttl = 0) {
    Spool::open_or_create(perch_.spool_file()).enqueue("sender", body, created_at, ttl, [] {});
  }
  void raise_marker() { testing::write_bytes(perch_.pending_marker(), ""); }
  bool marker_up() const { return path_exists(perch_.pending_marker()); }
  // at() throws when that batch was not emitted, so a missing emit fails the test instead of
  // reading out of bounds.
  std::vector<std::string> bodies(std::size_t batch) const {
    std::vector<std::string> out;
    for (const auto& m : batches_.at(batch)) out.push_back(m.body);
    return out;
  }

  // Order matters: kivery_ is built from dir_ and perch_ from kivery_, and destruction runs the
  // other way round.
  testkit::TempDir dir_ = testkit::TempDir::create();
  Kivery kivery_{dir_.path() / "kivery"};
  Perch perch_ = kivery_.perch("agent");
  std::vector<std::vector<Message>> batches_;
};

TEST_F(HandOverTest, SeededRowIsHandedOverMarkedAndTheMarkerLowered) {
  testing::seed_spool(perch_.spool_file(), "friend", "Hello from integration test", 0, 0);
  raise_marker();
  const auto result = run();
  EXPECT_EQ(result.handed, 1u);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0][0].from, "friend");
  EXPECT_EQ(batches_[0][0].id, "1");
  EXPECT_EQ(batches_[0][0].sent, 0);
  EXPECT_FALSE(marker_up());
  // The last argument of count_rows is the `delivered` value to count: 1 for rows marked as handed
  // over, 0 for the others.
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 1), 1);
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 0);
  EXPECT_EQ(run().handed, 0u);
  EXPECT_EQ(batches_.size(), 1u) << "nothing is handed over twice";
}

TEST_F(HandOverTest, PendingRowsAreFoundWithoutTheMarker) {
  testing::seed_spool(perch_.spool_file(), "friend", "no marker", 0, 0);
  EXPECT_EQ(run().handed, 1u);
}

// An expired row was never handed over: the shared table keeps it at delivered = 0 until the
// purge removes it, the retention after kiv found it expired. No hand-over shows it meanwhile.
TEST_F(HandOverTest, ExpiredRowsStayUndeliveredAreNeverShownAndGoAfterTheRetention) {
  constexpr std::int64_t kDay = 86400;
  // This row ran out at kNow - 90; the next one lives until kNow + 5.
  queue("expired", kNow - 100, 10);
  queue("alive", kNow - 5, 10);
  raise_marker();
  const auto at = [&](std::int64_t now) {
    return hand_over(perch_, now, [&](const std::vector<Message>& b) { batches_.push_back(b); });
  };
  EXPECT_EQ(at(kNow).handed, 1u);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(bodies(0), (std::vector<std::string>{"alive"}));
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 1);
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 1), 1);
  raise_marker();
  EXPECT_EQ(at(kNow + 6 * kDay).handed, 0u);
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 1) << "kept 7 days";
  raise_marker();
  // Both rows were settled at kNow, one as expired and one as handed over. Six days (518400 s) is
  // inside the retention of 604800 s; eight days (691200 s) is past it, so both go.
  EXPECT_EQ(at(kNow + 8 * kDay).handed, 0u);
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 0) << "purged";
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 1), 0);
  EXPECT_EQ(batches_.size(), 1u);
}

TEST_F(HandOverTest, OnlyExpiredRowsEmitNothingButAreSettled) {
  queue("expired", 0, 1);
  raise_marker();
  EXPECT_EQ(run().handed, 0u);
  EXPECT_TRUE(batches_.empty());
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 1);
  EXPECT_FALSE(marker_up());
  // At clock 0 this row (created at 0, ttl 1) would still be alive, so a count of 0 shows that its
  // settled state decides and not a fresh look at the ttl.
  EXPECT_EQ(count_waiting(perch_, 0), 0) << "counted once settled, whatever the clock says";
  EXPECT_EQ(run().handed, 0u);
  EXPECT_TRUE(spool_known_quiet(perch_.spool_file())) << "an idle check needs no SQLite";
}

TEST_F(HandOverTest, BatchesOfAHundredKeepTheRestAndTheMarker) {
  {
    Spool spool = Spool::open_or_create(perch_.spool_file());
    // All rows share created_at 100, so the expected order m0 to m149 rests on ties being broken
    // by insertion order.
    for (int i = 0; i < 150; ++i) spool.enqueue("s", fmt::format("m{}", i), 100, 0, [] {});
  }
  raise_marker();
  auto first = run();
  EXPECT_EQ(first.handed, 100u);
  EXPECT_TRUE(first.more_waiting);
  EXPECT_TRUE(marker_up());
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 50);
  auto second = run();
  EXPECT_EQ(second.handed, 50u);
  EXPECT_FALSE(second.more_waiting);
  EXPECT_FALSE(marker_up());
  EXPECT_EQ(bodies(0).front(), "m0");
  EXPECT_EQ(bodies(0).back(), "m99");
  EXPECT_EQ(bodies(1).front(), "m100");
  EXPECT_EQ(bodies(1).back(), "m149");
}

TEST_F(HandOverTest, InboxFilesBeyondTheLimitRaiseTheMarker) {
  for (int i = 1; i <= 101; ++i) testing::write_inbox_file(perch_.dir(), std::to_string(i), "f");
  const auto first = run();
  EXPECT_EQ(first.handed, 100u);
  // The test never raised the marker; the hand-over did, because one of the 101 files was held
  // back.
  EXPECT_TRUE(marker_up());
  EXPECT_EQ(bodies(0).size(), 100u);
  // Shows that names are ordered by number: sorted as text, "100-99999" would come third and the
  // 100th would be "98-99999".
  EXPECT_EQ(batches_[0].back().id, "100-99999");
  EXPECT_EQ(run().handed, 1u);
  EXPECT_FALSE(marker_up());
}

TEST_F(HandOverTest, ByteLimitHoldsBackButAlwaysMovesOne) {
  // Two of these make 400 KiB, over the limit of just under 256 KiB, so the first call takes one
  // and leaves the other for the next.
  const std::string big(200 * 1024, 'b');
  queue(big);
  queue(big);
  queue("small");
  raise_marker();
  EXPECT_EQ(run().handed, 1u);
  EXPECT_TRUE(marker_up());
  EXPECT_EQ(run().handed, 2u);  // 200 KiB and 5 bytes fit in one call
  EXPECT_FALSE(marker_up());
  HandOverLimits tiny;
  // Nothing fits in one byte, yet the first message must still go, or an oversized one would block
  // the queue for good.
  tiny.max_size = 1;
  queue("more than one byte");
  EXPECT_EQ(run(tiny).handed, 1u);
}

TEST_F(HandOverTest, SpoolAndInboxMergeOldestFirst) {
  queue("spool at 100", 100);
  queue("spool at 300", 300);
  // The number in an inbox name counts nanoseconds: 200000000000 is second 200, between the spool
  // rows at 100 and 300. The `__REPLY_TO__:` line supplies the sender and is taken off the body.
  testing::write_inbox_file(perch_.dir(), "200000000000", "__REPLY_TO__:late-sender\ninbox at 200");
  testing::write_inbox_file(perch_.dir(), "400000000000", "inbox at 400");
  run();
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(bodies(0), (std::vector<std::string>{"spool at 100", "inbox at 200", "spool at 300",
                                                 "inbox at 400"}));
  EXPECT_EQ(batches_[0][1].from, "late-sender");
  EXPECT_TRUE(std::filesystem::is_empty(perch_.inbox()));
}

TEST_F(HandOverTest, InboxAloneNeverCreatesASpool) {
  testing::write_inbox_file(perch_.dir(), "1", "hello");
  raise_marker();
  EXPECT_EQ(run().handed, 1u);
  EXPECT_FALSE(path_exists(perch_.spool_file()));
  EXPECT_FALSE(marker_up());
  EXPECT_EQ(run().handed, 0u);
}

// A first deliver that lands while a hand-over without a spool is under way keeps its marker.
TEST_F(HandOverTest, FirstDeliveryDuringAHandOverKeepsItsMarker) {
  testing::write_inbox_file(perch_.dir(), "1", "from the inbox");
  raise_marker();
  hand_over(perch_, kNow, [&](const std::vector<Message>&) {
    // This can write during the emit only because no spool existed when the hand-over began, so no
    // write lock is held. The call must not lower the marker on the strength of that earlier look.
    queue("arrived meanwhile");
    raise_marker();
  });
  EXPECT_TRUE(marker_up());
  EXPECT_EQ(run().handed, 1u);
  // Batch 0 is from the second call; the first used its own callback, which records nothing.
  EXPECT_EQ(bodies(0), std::vector<std::string>{"arrived meanwhile"});
}

TEST_F(HandOverTest, FailedEmitChangesNothing) {
  queue("row");
  const auto file = testing::write_inbox_file(perch_.dir(), "1", "file");
  raise_marker();
  EXPECT_THROW(
      hand_over(perch_, kNow,
                [](const std::vector<Message>&) { throw std::runtime_error("stdout closed"); }),
      std::runtime_error);
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 1);
  // Inbox files are claimed before the emit, so a failed emit has to leave the file under its own
  // name with its content intact.
  EXPECT_EQ(testing::read_bytes(file), "file");
  EXPECT_TRUE(marker_up());
  EXPECT_EQ(run().handed, 2u);
}

// A spool that reads but cannot be written (a full disk, a read-only file) must fail before the
// emit: rows shown but left pending would come out again on every call.
TEST_F(HandOverTest, SpoolThatRefusesTheMarkEmitsNothing) {
  queue("row");
  {
    SQLite::Database db(perch_.spool_file(), SQLite::OPEN_READWRITE);
    // The trigger fails just the update that sets delivered to 1, while reads still work. The
    // hand-over can therefore select the row, and only marking before emitting keeps it from being
    // shown.
    db.exec(
        "CREATE TRIGGER refuse_mark BEFORE UPDATE OF delivered ON messages "
        "WHEN NEW.delivered = 1 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  raise_marker();
  EXPECT_THROW(run(), Error);
  EXPECT_TRUE(batches_.empty()) << "handed over what could not be marked";
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 1);
  EXPECT_TRUE(marker_up());
}

// The batch goes out with the spool locked exclusively: a reader that comes while it is out is
// kept out and cannot hold up the commit after it (a commit failing then would leave rows that
// were shown pending, to come out again).
TEST_F(HandOverTest, AReaderDuringTheEmitCannotHoldUpTheCommit) {
  queue("row");
  raise_marker();
  bool reader_kept_out = false;
  const auto read_the_spool = [&](const std::vector<Message>&) {
    // A second connection with no busy timeout, so a locked spool answers SQLITE_BUSY at once. The
    // exception is caught here because one leaving the callback would count as a failed emit.
    SQLite::Database reader(perch_.spool_file(), SQLite::OPEN_READONLY);
    try {
      reader.execAndGet("SELECT COUNT(*) FROM messages");
    } catch (const SQLite::Exception& e) {
      reader_kept_out = e.getErrorCode() == SQLITE_BUSY;
    }
  };
  EXPECT_EQ(hand_over(perch_, kNow, read_the_spool).handed, 1u);
  EXPECT_TRUE(reader_kept_out);
  EXPECT_FALSE(marker_up());
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 1), 1);
}

// deliver creates the file before the table; a hook-check in between sees an empty database.
// It holds nothing yet, and must neither fail nor lower a marker the deliver is about to raise.
TEST_F(HandOverTest, SpoolWithoutItsTableYetHoldsNothing) {
  struct Case {
    const char* name;
    bool marker;
    bool inbox_file;
    std::size_t handed;
  };
  for (const Case& c :
       {Case{"empty database", false, false, 0}, Case{"empty database, marker up", true, false, 0},
        Case{"empty database, inbox file waiting", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    batches_.clear();
    std::filesystem::remove(perch_.pending_marker());
    // SQLite takes a zero-length file for a valid empty database, which is the state between
    // creating the file and creating the table.
    testing::write_bytes(perch_.spool_file(), "");
    if (c.marker) raise_marker();
    if (c.inbox_file) testing::write_inbox_file(perch_.dir(), "1", "waits");
    EXPECT_EQ(run().handed, c.handed);
    EXPECT_EQ(testing::read_bytes(perch_.spool_file()), "") << "the spool was written";
    // Holds in the third case too: the inbox file is handed over and nothing is left, but the
    // marker stays up because the spool file exists without its table. With no spool file at all
    // it would be lowered.
    EXPECT_EQ(marker_up(), c.marker);
  }
}

TEST_F(HandOverTest, CorruptSpoolIsAnErrorAndStaysByteIdentical) {
  const std::string garbage = "not a database, definitely\n" + std::string(5000, '\x01');
  testing::write_bytes(perch_.spool_file(), garbage);
  testing::write_inbox_file(perch_.dir(), "1", "waits");
  raise_marker();
  EXPECT_THROW(run(), Error);
  EXPECT_TRUE(batches_.empty());
  EXPECT_EQ(testing::read_bytes(perch_.spool_file()), garbage);
  EXPECT_TRUE(path_exists(perch_.inbox() / "1-99999.msg"));
  EXPECT_TRUE(marker_up());
}

TEST_F(HandOverTest, UnreadableInboxFileStopsTheHandOverAndStays) {
  queue("row");
  // A file that cannot be opened for reading (as root this needs more than a permission bit).
  const auto file = testing::write_inbox_file(perch_.dir(), "1", "x");
  std::filesystem::permissions(file, std::filesystem::perms::none);
#ifdef _WIN32
  // Windows ignores the bits for reading; a handle that shares nothing keeps readers out.
  struct Held {
    int fd;
    // Runs when the test body ends, before the fixture's members are destroyed; Windows will not
    // delete a file held open without sharing.
    ~Held() { ::_close(fd); }
  } held{::_wsopen(file.c_str(), _O_RDONLY, _SH_DENYRW)};
  ASSERT_GE(held.fd, 0);
#endif
  if (try_read_file(file)) GTEST_SKIP() << "this user can read any file";
  EXPECT_THROW(run(), Error);
  EXPECT_TRUE(batches_.empty());
  // The readable row stays pending as well: the call fails as a whole instead of emitting the part
  // it could read.
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 0), 1);
  EXPECT_TRUE(path_exists(file));
}

TEST_F(HandOverTest, StaleMarkerIsLoweredWhenNothingWaits) {
  raise_marker();
  EXPECT_EQ(run().handed, 0u);
  EXPECT_FALSE(marker_up());
  // Second case: now a spool exists, but its one row is already handed over when the marker goes
  // up again.
  queue("x");
  run();
  raise_marker();
  EXPECT_EQ(run().handed, 0u);
  EXPECT_FALSE(marker_up());
}

TEST_F(HandOverTest, SettledRowsGoAfterTheRetentionCountedFromTheHandOver) {
  constexpr std::int64_t kDay = 86400;
  queue("old", /*created_at=*/0);  // created_at says nothing about when it was handed over
  const auto at = [&](std::int64_t now) {
    return hand_over(perch_, now, [&](const std::vector<Message>& b) { batches_.push_back(b); });
  };
  EXPECT_EQ(at(kNow).handed, 1u);
  queue("six days later");
  EXPECT_EQ(at(kNow + 6 * kDay).handed, 1u);
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 1), 2) << "the first is kept 7 days";
  queue("eight days later");
  EXPECT_EQ(at(kNow + 8 * kDay).handed, 1u);
  // Three rows were handed over by now. Row 1 was settled 8 days ago and is purged; row 2, settled
  // 2 days ago, and the new row 3 remain.
  EXPECT_EQ(testing::count_rows(perch_.spool_file(), 1), 2) << "the first went";
  EXPECT_FALSE(Spool::open_existing(perch_.spool_file())->row(1));
  EXPECT_EQ(Spool::open_existing(perch_.spool_file())->row(2)->body, "six days later");
}

}  // namespace
}  // namespace kiv
