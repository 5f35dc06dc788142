#include "kiv/store/spool.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

class SpoolTest : public ::testing::Test {
 protected:
  std::filesystem::path spool_path() const { return dir_.path() / "spool.db"; }
  std::int64_t enqueue(Spool& spool, const std::string& body, std::int64_t created_at = 100,
                       std::int64_t ttl = 0) {
    return spool.enqueue("sender", body, created_at, ttl, [] {}).value();
  }
  // Each row's id and delivered value, as a reader of the shared table alone sees them.
  std::string delivered_column() const {
    SQLite::Database db(spool_path(), SQLite::OPEN_READONLY);
    return db
        .execAndGet(
            "SELECT coalesce(group_concat(id || '=' || delivered, ' '), '') FROM "
            "(SELECT id, delivered FROM messages ORDER BY id)")
        .getString();
  }

  testkit::TempDir dir_ = testkit::TempDir::create();
};

TEST_F(SpoolTest, TheTableStatementIsTheSharedOne) {
  EXPECT_EQ(std::string_view(kCreateMessagesTable).size(), 306u);
  Spool spool = Spool::open_or_create(spool_path());
  enqueue(spool, "x");
  SQLite::Database db(spool_path(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_TRUE(query.executeStep());
  // SQLite keeps the statement's text from "CREATE TABLE" on, without "IF NOT EXISTS".
  std::string expected = kCreateMessagesTable;
  expected.replace(0, std::string_view("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
  EXPECT_EQ(query.getColumn(0).getString(), expected);
}

TEST_F(SpoolTest, HandsOverASeededRowAndMarksIt) {
  testing::seed_spool(spool_path(), "friend", "Hello from integration test", 0, 0);
  auto spool = Spool::open_existing(spool_path());
  ASSERT_TRUE(spool);
  EXPECT_TRUE(spool->has_pending());
  EXPECT_EQ(spool->count_pending(1'800'000'000), 1);
  spool->begin_write();
  EXPECT_EQ(spool->expire(1'800'000'000), 0);  // ttl 0 never expires, even from 1970
  const auto rows = spool->pending(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].from, "friend");
  EXPECT_EQ(rows[0].body, "Hello from integration test");
  EXPECT_EQ(rows[0].created_at, 0);
  spool->mark_delivered({rows[0].id}, 1'800'000'000);
  spool->commit();
  EXPECT_EQ(testing::count_rows(spool_path(), 1), 1);
  EXPECT_EQ(testing::count_rows(spool_path(), 0), 0);
  EXPECT_FALSE(spool->has_pending());
}

TEST_F(SpoolTest, ExpirySettlesOnlyRowsPastTheEnd) {
  Spool spool = Spool::open_or_create(spool_path());
  enqueue(spool, "expired", 100, 10);     // ends at 110 < 111
  enqueue(spool, "just-alive", 101, 10);  // ends at 111, not before now
  enqueue(spool, "forever", 0, 0);
  EXPECT_EQ(spool.count_pending(111), 2);
  spool.begin_write();
  EXPECT_EQ(spool.expire(111), 1);
  const auto rows = spool.pending(10);
  spool.commit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "just-alive");
  EXPECT_EQ(rows[1].body, "forever");
  EXPECT_EQ(delivered_column(), "1=0 2=0 3=0") << "none was handed over";
}

// Once kiv found a row's ttl run out, every reader of kiv's agrees that nothing waits in it, at
// any clock: hand-over, counts (list, reset-spool), the quiet note. `kiv show` still finds it
// until the purge removes it after the retention.
TEST_F(SpoolTest, AnExpiredRowIsNeverHandedOverOrCountedLater) {
  Spool spool = Spool::open_or_create(spool_path());
  enqueue(spool, "expired", 100, 10);
  enqueue(spool, "alive", 105, 10);
  spool.begin_write();
  ASSERT_EQ(spool.expire(111), 1);
  spool.commit();
  EXPECT_EQ(delivered_column(), "1=0 2=0");
  for (const std::int64_t now : {std::int64_t{50}, std::int64_t{111}}) {
    SCOPED_TRACE(now);  // 50: the clock was set back
    EXPECT_EQ(spool.count_pending(now), 1);
    spool.begin_write();
    EXPECT_EQ(spool.expire(now), 0) << "settled once";
    const auto rows = spool.pending(10);
    spool.commit();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "alive");
    EXPECT_EQ(Spool::open_existing(spool_path())->lock_and_read(now)->waiting, 1);
  }
  EXPECT_TRUE(spool.has_pending());
  spool.begin_write();
  spool.mark_delivered({2}, 111);
  spool.commit();
  EXPECT_FALSE(spool.has_pending()) << "the expired row holds up the quiet note";
  EXPECT_EQ(spool.row(1)->body, "expired");
  spool.begin_write();
  EXPECT_EQ(spool.purge_settled(/*before=*/111, /*now=*/200), 0);
  EXPECT_EQ(spool.purge_settled(/*before=*/112, /*now=*/200), 2);
  spool.commit();
  EXPECT_EQ(delivered_column(), "");
}

// Another writer reads and writes the shared table with plain statements while kiv expires rows
// in it: its counts see a row handed over only when it was, and a row it hands over itself after
// kiv found it expired is removed in its turn.
TEST_F(SpoolTest, AnotherWriterSeesAnExpiredRowAsNeverHandedOver) {
  testing::seed_spool(spool_path(), "friend", "lapsed", 1000, 60);
  testing::seed_spool(spool_path(), "friend", "forever", 0, 0);
  Spool spool = *Spool::open_existing(spool_path());
  spool.begin_write();
  spool.expire(2000);
  const auto rows = spool.pending(10);
  ASSERT_EQ(rows.size(), 1u);
  spool.mark_delivered({rows[0].id}, 2000);
  spool.commit();
  {
    SQLite::Database other(spool_path(), SQLite::OPEN_READWRITE);
    const auto count = [&](const char* condition) {
      return other.execAndGet(fmt::format("SELECT COUNT(*) FROM messages WHERE {}", condition))
          .getInt64();
    };
    EXPECT_EQ(count("delivered = 1"), 1);
    EXPECT_EQ(count("delivered"), 1) << "read as true or false";
    EXPECT_EQ(count("delivered = 0 AND created_at + ttl_seconds < 2000"), 1);
    EXPECT_EQ(count("delivered NOT IN (0, 1)"), 0);
    // One that does not look at the ttl hands it over all the same.
    other.exec("UPDATE messages SET delivered = 1 WHERE id = 1");
  }
  EXPECT_FALSE(spool.has_pending());
  spool.begin_write();
  EXPECT_EQ(spool.purge_settled(/*before=*/2001, /*now=*/3000), 2)
      << "both settled at 2000, when kiv found them";
  spool.commit();
}

// kiv's record of an expiry is kept under the row's id. Another writer that drops the table and
// makes it anew starts its ids over: the fresh row under an old id still waits, and goes out.
TEST_F(SpoolTest, AFreshRowUnderTheIdOfAnExpiredOneStillWaits) {
  Spool spool = Spool::open_or_create(spool_path());
  enqueue(spool, "expired", 100, 10);
  spool.begin_write();
  ASSERT_EQ(spool.expire(200), 1);
  spool.commit();
  {
    SQLite::Database other(spool_path(), SQLite::OPEN_READWRITE);
    other.exec("DROP TABLE messages");
  }
  testing::seed_spool(spool_path(), "friend", "fresh", 150, 3600);
  EXPECT_EQ(spool.count_pending(200), 1);
  spool.begin_write();
  EXPECT_EQ(spool.expire(200), 0);
  const auto rows = spool.pending(10);
  spool.commit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].body, "fresh");
}

// A spool an older kiv wrote marks expired rows with delivered = 2. kiv's first write moves that
// mark into its own table once, keeping when each row settled; other rows stay as they are.
TEST_F(SpoolTest, ExpiryMarksOfAnOlderKivMoveToKivsOwnTable) {
  {
    SQLite::Database old(spool_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(kCreateMessagesTable);
    old.exec(
        "CREATE TABLE kiv_message_times (id INTEGER PRIMARY KEY, queued_ns INTEGER, "
        "settled_at INTEGER)");
    old.exec(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
        "('s', 'expired, settled at 200', 100, 10, 2), "
        "('s', 'expired before kiv kept times', 100, 20, 2), "
        "('s', 'handed over at 200', 100, 0, 1), "
        "('s', 'waiting', 100, 0, 0), "
        "('s', 'handed over by another writer', 0, 0, 1)");
    old.exec("INSERT INTO kiv_message_times (id, settled_at) VALUES (1, 200), (3, 200)");
  }
  Spool spool = *Spool::open_existing(spool_path());
  EXPECT_EQ(spool.count_pending(1000), 1);
  enqueue(spool, "new", 1000);
  EXPECT_EQ(delivered_column(), "1=0 2=0 3=1 4=0 5=1 6=0");
  spool.begin_write();
  const auto rows = spool.pending(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "waiting");
  EXPECT_EQ(rows[1].body, "new");
  // Row 2 settled when its ttl ran out (120); row 5 counts as settled now.
  EXPECT_EQ(spool.purge_settled(/*before=*/121, /*now=*/1000), 1);
  EXPECT_EQ(spool.purge_settled(/*before=*/201, /*now=*/1000), 2);
  spool.commit();
  EXPECT_EQ(delivered_column(), "4=0 5=1 6=0");
}

TEST_F(SpoolTest, PendingIsOldestFirstAndLimited) {
  Spool spool = Spool::open_or_create(spool_path());
  for (int i = 0; i < 5; ++i) enqueue(spool, std::to_string(i));
  spool.begin_write();
  const auto rows = spool.pending(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].body, "0");
  EXPECT_EQ(rows[2].body, "2");
}

TEST_F(SpoolTest, RollbackOnDestructionKeepsRowsPending) {
  Spool::open_or_create(spool_path());
  {
    Spool spool = Spool::open_or_create(spool_path());
    enqueue(spool, "a");
    spool.begin_write();
    spool.mark_delivered({1}, 100);
  }
  EXPECT_EQ(testing::count_rows(spool_path(), 0), 1);
}

TEST_F(SpoolTest, EnqueueRunsTheHookInsideAndUndoesOnThrow) {
  Spool spool = Spool::open_or_create(spool_path());
  bool ran = false;
  EXPECT_EQ(spool.enqueue("s", "kept", 1, 0, [&] { ran = true; }).value(), 1);
  EXPECT_TRUE(ran);
  EXPECT_THROW(spool.enqueue("s", "undone", 1, 0, [] { throw std::runtime_error("marker"); }),
               std::runtime_error);
  EXPECT_EQ(testing::count_rows(spool_path(), 0), 1);
  spool.begin_write();
  EXPECT_EQ(spool.pending(5).size(), 1u);
}

TEST_F(SpoolTest, PurgeRemovesOnlyRowsSettledBeforeTheCutAndOverwritesThem) {
  const std::string secret(3000, 'S');  // spans a page of its own
  {
    Spool spool = Spool::open_or_create(spool_path());
    enqueue(spool, secret);           // 1: delivered at 100
    enqueue(spool, "recent");         // 2: delivered at 500
    enqueue(spool, "expired", 1, 1);  // 3: expired at 100
    enqueue(spool, "pending");        // 4: stays
    spool.begin_write();
    spool.expire(100);
    spool.mark_delivered({1}, 100);
    spool.mark_delivered({2}, 500);
    spool.commit();
  }
  // Another writer settled row 5 itself: kiv has no time for it.
  testing::seed_spool(spool_path(), "other", "settled elsewhere", 0, 0);
  {
    SQLite::Database db(spool_path(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE messages SET delivered = 1 WHERE id = 5");
  }
  Spool spool = *Spool::open_existing(spool_path());
  spool.begin_write();
  EXPECT_EQ(spool.purge_settled(/*before=*/200, /*now=*/1000), 2);
  spool.commit();
  EXPECT_FALSE(spool.row(1));
  EXPECT_FALSE(spool.row(3));
  EXPECT_EQ(spool.row(2)->body, "recent");
  EXPECT_EQ(spool.row(4)->body, "pending");
  EXPECT_EQ(spool.row(5)->body, "settled elsewhere") << "counts as settled at 1000";
  EXPECT_EQ(testing::read_bytes(spool_path()).find(secret.substr(0, 100)), std::string::npos)
      << "the text is overwritten, not just unlinked";
  spool.begin_write();
  EXPECT_EQ(spool.purge_settled(1001, 2000), 2) << "rows 2 and 5";
  spool.commit();
  EXPECT_EQ(testing::count_rows(spool_path(), 0), 1);
  EXPECT_EQ(testing::count_rows(spool_path(), 1), 0);
}

// The purge looks at each settled row once, not at every row on every call. A row still waiting
// when it looked, which another writer settles afterwards, must still be found and removed.
TEST_F(SpoolTest, ARowAnotherWriterSettlesAfterAPurgeIsRemovedInItsTurn) {
  for (const char* body : {"one", "two", "three"})
    testing::seed_spool(spool_path(), "o", body, 0, 0);
  const auto other_writer_settles = [&](int id) {
    SQLite::Database db(spool_path(), SQLite::OPEN_READWRITE);
    db.exec(fmt::format("UPDATE messages SET delivered = 1 WHERE id = {}", id));
  };
  const auto purge = [&](std::int64_t before, std::int64_t now) {
    Spool spool = *Spool::open_existing(spool_path());
    spool.begin_write();
    const int removed = spool.purge_settled(before, now);
    spool.commit();
    return removed;
  };
  other_writer_settles(3);
  EXPECT_EQ(purge(0, 1000), 0);  // 1 and 2 wait; 3 counts as settled at 1000
  other_writer_settles(1);
  EXPECT_EQ(purge(0, 2000), 0);  // 1 settled at 2000; 2 waits
  other_writer_settles(2);
  EXPECT_EQ(purge(1001, 3000), 1) << "row 3";
  EXPECT_EQ(purge(2001, 4000), 1) << "row 1";
  EXPECT_EQ(purge(3001, 5000), 1) << "row 2";
  EXPECT_EQ(testing::count_rows(spool_path(), 1), 0);
}

// A spool another writer made gets kiv's indexes with kiv's first write; that writer's plain
// statements go on working beside them, and kiv reads what it wrote.
TEST_F(SpoolTest, ASpoolFromAnotherWriterIsBroughtAlong) {
  testing::seed_spool(spool_path(), "friend", "before kiv", 0, 0);
  Spool spool = *Spool::open_existing(spool_path());
  enqueue(spool, "from kiv");
  {
    SQLite::Database db(spool_path(), SQLite::OPEN_READWRITE);
    SQLite::Statement indexes(db,
                              "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                              "tbl_name = 'messages' AND name LIKE 'kiv_%'");
    ASSERT_TRUE(indexes.executeStep());
    EXPECT_GE(indexes.getColumn(0).getInt(), 1);
    db.exec("UPDATE messages SET delivered = 1 WHERE id = 1");
  }
  testing::seed_spool(spool_path(), "friend", "after kiv", 0, 0);
  spool.begin_write();
  const auto rows = spool.pending(10);
  spool.commit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "from kiv");
  EXPECT_EQ(rows[1].body, "after kiv");
  SQLite::Database db(spool_path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(SpoolTest, IdsAreNeverReusedAfterAPurge) {
  Spool spool = Spool::open_or_create(spool_path());
  enqueue(spool, "a");
  enqueue(spool, "b");
  spool.begin_write();
  spool.mark_delivered({1, 2}, 100);
  spool.purge_settled(200, 200);
  spool.commit();
  EXPECT_EQ(enqueue(spool, "c"), 3);
}

TEST_F(SpoolTest, BodiesKeepEveryByte) {
  Spool spool = Spool::open_or_create(spool_path());
  using namespace std::string_literals;
  const std::string body = "nul\0inside \xff\xfe and \"quotes\""s;
  enqueue(spool, body);
  spool.begin_write();
  EXPECT_EQ(spool.pending(1).at(0).body, body);
}

TEST_F(SpoolTest, OpenExistingNeverCreates) {
  EXPECT_FALSE(Spool::open_existing(spool_path()));
  EXPECT_FALSE(Spool::open_read_only(spool_path()));
  EXPECT_FALSE(path_exists(spool_path()));
}

// An empty file is an empty database: what a deliver leaves between making the file and the
// table. It holds nothing, reads without error and is not written.
TEST_F(SpoolTest, FileWithoutTheTableHoldsNothingAndStaysEmpty) {
  testing::write_bytes(spool_path(), "");
  auto spool = Spool::open_existing(spool_path());
  ASSERT_TRUE(spool);
  EXPECT_FALSE(spool->has_messages_table());
  EXPECT_FALSE(spool->has_pending());
  EXPECT_EQ(spool->count_pending(0), 0);
  spool.reset();
  EXPECT_EQ(testing::read_bytes(spool_path()), "");
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};

TEST_F(SpoolTest, UnreadableSpoolsAreLeftByteIdentical) {
  const CorruptCase cases[] = {
      {"text", "this is not a database at all, just text\n"},
      {"bad header", std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a')},
  };
  for (const auto& c : cases) {
    testing::write_bytes(spool_path(), c.bytes);
    auto spool = Spool::open_existing(spool_path());
    ASSERT_TRUE(spool) << c.name;
    EXPECT_THROW(spool->has_pending(), Error) << c.name;
    EXPECT_THROW(spool->begin_write(); spool->pending(1), Error) << c.name;
    spool.reset();
    EXPECT_EQ(testing::read_bytes(spool_path()), c.bytes) << c.name;
    EXPECT_FALSE(path_exists(dir_.path() / "spool.db-journal")) << c.name;
  }
}

TEST_F(SpoolTest, ASymlinkedSpoolIsRefused) {
  testing::seed_spool(dir_.path() / "real.db", "a", "b", 0, 0);
  if (!testing::make_symlink(dir_.path() / "real.db", spool_path()))
    GTEST_SKIP() << "cannot create a symbolic link here (MinGW's std::filesystem has none; Wine 8 "
                    "makes none)";
  EXPECT_THROW(Spool::open_existing(spool_path()), Error);
}

TEST_F(SpoolTest, BusySpoolFailsAfterTheTimeoutInsteadOfHanging) {
  Spool holder = Spool::open_or_create(spool_path());
  enqueue(holder, "a");
  holder.begin_write();
  // The writer's lock is exclusive (see begin_write): readers wait too, within their bound.
  auto other = Spool::open_existing(spool_path(), /*lock_wait_ms=*/50);
  ASSERT_TRUE(other);
  EXPECT_THROW(other->has_pending(), SpoolBusy);
  EXPECT_THROW(other->begin_write(), SpoolBusy);
  holder.commit();
  EXPECT_TRUE(other->has_pending());
}

}  // namespace
}  // namespace kiv
