#include "kiv/store/spool.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/store/settled_mark.h"
#include "kiv/store/spool_header.h"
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

// A hand-over's read of what waits leaves out every row whose ttl ran out, also one past the rows
// the read takes, which is settled all the same.
TEST_F(SpoolTest, WhatAHandOverReadsLeavesOutWhatRanOut) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> ttls;  // of rows created at 100; 10 runs out before 200
    std::size_t limit;
  };
  const Case cases[] = {
      {"nothing ran out", {0, 1000, 0}, 10},
      {"a row read ran out", {0, 10, 1000}, 10},
      {"a row past the read ran out", {0, 1000, 10}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(spool_path());
    Spool spool = Spool::open_or_create(spool_path());
    std::vector<std::int64_t> alive;
    for (const std::int64_t ttl : c.ttls) {
      const std::int64_t id = enqueue(spool, "row", 100, ttl);
      if (ttl != 10) alive.push_back(id);
    }
    spool.begin_write();
    std::vector<std::int64_t> read;
    for (const auto& row : spool.expire_and_read_pending(200, c.limit)) read.push_back(row.id);
    spool.commit();
    alive.resize(std::min(alive.size(), c.limit));
    EXPECT_EQ(read, alive);
    spool.begin_write();
    EXPECT_EQ(spool.expire(200), 0) << "settled by the hand-over's read";
    spool.commit();
  }
}

// A hand-over prepares its statements before it takes the lock; what another writer changes in
// the meantime is what the hand-over goes by.
TEST_F(SpoolTest, AHandOverGoesByWhatAnotherWriterChangedBeforeItsLock) {
  struct Case {
    const char* what;
    const char* change;  // run by another writer between the preparing and the lock
    std::vector<std::int64_t> handed;
  };
  const Case cases[] = {
      {"nothing", "SELECT 1", {1, 2}},
      {"a row added",
       "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'y', 1)",
       {1, 2, 3}},
      {"the rows marked", "UPDATE messages SET delivered = 1", {}},
      {"kiv's index dropped", "DROP INDEX kiv_messages_waiting", {1, 2}},
      {"kiv's table dropped, a row settled",
       "DROP TABLE kiv_message_times; UPDATE messages SET delivered = 1 WHERE id = 1",
       {2}},
      {"a column added", "ALTER TABLE messages ADD COLUMN extra TEXT", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(spool_path());
    std::vector<std::int64_t> handed;
    {
      Spool writer = Spool::open_or_create(spool_path());
      enqueue(writer, "one");
      enqueue(writer, "two");
      auto spool = Spool::open_existing(spool_path());
      ASSERT_TRUE(spool && spool->has_pending());
      spool->prepare_hand_over();
      SQLite::Database(spool_path(), SQLite::OPEN_READWRITE).exec(c.change);
      spool->begin_write();
      for (const auto& row : spool->expire_and_read_pending(200, 10)) handed.push_back(row.id);
      spool->mark_delivered(handed, 200);
      spool->write_out();
      spool->commit();
    }
    EXPECT_EQ(handed, c.handed);
    auto spool = Spool::open_existing(spool_path());
    EXPECT_FALSE(spool->has_pending()) << "every row handed over is marked";
  }
}

// Readers start above the rows kiv has seen settled (handed over or expired), so that rows the
// retention keeps cost nothing. Whatever another writer then does to the rows below, every
// reader of kiv's still finds what waits: hand-over, counts, the quiet note.
TEST_F(SpoolTest, RowsBelowTheSettledOnesAreFoundWhateverAnotherWriterDoes) {
  struct Case {
    const char* what = "";
    const char* statements = "";
    std::int64_t waiting = 0;  // rows waiting afterwards
    std::int64_t now = 300;    // 105: the clock set back to before the lapsed rows' end
  };
  const Case cases[] = {
      {"nothing", "", 0},
      {"vacuums it", "VACUUM", 0},
      {"queues a row", "INSERT INTO messages (from_id, body, created_at) VALUES ('f', 'new', 300)",
       1},
      {"queues a settled row again", "UPDATE messages SET delivered = 0 WHERE id = 4", 1},
      {"queues a row under a low id",
       "INSERT INTO messages (id, from_id, body, created_at) VALUES (0, 'f', 'low', 300)", 1},
      {"forgets kiv's record of an expiry", "DELETE FROM kiv_message_times WHERE id = 2", 1, 105},
      {"moves kiv's record of an expiry before the row's end",
       "UPDATE kiv_message_times SET settled_at = 0 WHERE id = 2", 1, 105},
      {"gives a lapsed row a longer life", "UPDATE messages SET ttl_seconds = 0 WHERE id = 2", 1},
      {"makes the table anew and queues rows",
       "DROP TABLE messages; CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
       "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds "
       "INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0); "
       "INSERT INTO messages (from_id, body, created_at) VALUES ('f', 'a', 300), ('f', 'b', 300)",
       2},
      {"makes the table anew without its counter and queues a row",
       "DROP TABLE messages; CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT "
       "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
       "DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0); "
       "INSERT INTO messages (from_id, body, created_at) VALUES ('f', 'a', 300)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(spool_path());
    {
      Spool spool = Spool::open_or_create(spool_path());
      for (int i = 0; i < 3; ++i) enqueue(spool, "lapsed", 100, 10);
      enqueue(spool, "read", 100);
      spool.begin_write();
      ASSERT_EQ(spool.expire(200), 3);
      const auto rows = spool.pending(10);
      ASSERT_EQ(rows.size(), 1u);
      spool.mark_delivered({rows[0].id}, 200);
      spool.commit();
      EXPECT_FALSE(spool.has_pending());
    }
    if (*c.statements != '\0') {
      SQLite::Database other(spool_path(), SQLite::OPEN_READWRITE);
      other.exec(c.statements);
    }
    Spool spool = *Spool::open_existing(spool_path());
    EXPECT_EQ(spool.has_pending(), c.waiting > 0);
    EXPECT_EQ(spool.count_pending(c.now), c.waiting);
    EXPECT_EQ(Spool::open_existing(spool_path())->lock_and_read(c.now)->waiting, c.waiting);
    spool.begin_write();
    EXPECT_EQ(spool.expire(c.now), 0);
    const auto rows = spool.pending(10);
    EXPECT_EQ(static_cast<std::int64_t>(rows.size()), c.waiting);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    spool.mark_delivered(ids, c.now);
    spool.commit();
    EXPECT_FALSE(spool.has_pending());
    EXPECT_EQ(spool.count_pending(c.now), 0);
  }
}

// The file's change counter (header bytes 24-27) and the mark kiv stored beside it.
struct StoredMark {
  std::uint32_t file_counter = 0;
  std::optional<SettledMark> mark;
};
StoredMark stored_mark(const std::filesystem::path& spool) {
  SQLite::Database db(spool, SQLite::OPEN_READONLY);
  SQLite::Transaction read(db);  // one state of the file for both
  StoredMark stored;
  stored.mark = read_settled_mark(db);
  stored.file_counter = change_counter_of(*read_spool_header(db.getHandle())).value();
  return stored;
}

// The mark is worth something only while readers trust it: each of kiv's writes, from any
// connection, leaves it at the counter its own commit gives the file, moved past what settled,
// while rows with a ttl wait.
TEST_F(SpoolTest, EveryWriteOfKivsLeavesTheMarkTrustedAndPastWhatSettled) {
  Spool writer = Spool::open_or_create(spool_path());
  Spool other = Spool::open_or_create(spool_path());  // another kiv process
  const auto expect_mark = [&](std::int64_t through, const char* after) {
    SCOPED_TRACE(after);
    const StoredMark stored = stored_mark(spool_path());
    ASSERT_TRUE(stored.mark);
    EXPECT_EQ(stored.mark->counter, stored.file_counter);
    EXPECT_EQ(stored.mark->through, through);
  };
  enqueue(writer, "lapsing", 100, 10);
  expect_mark(0, "the first deliver");
  enqueue(other, "read");
  expect_mark(0, "a deliver from another connection");
  other.begin_write();
  ASSERT_EQ(other.expire(200), 1);
  other.commit();
  expect_mark(1, "a write that only expired a row");
  EXPECT_TRUE(writer.has_pending());
  writer.begin_write();
  const auto rows = writer.pending(10);
  ASSERT_EQ(rows.size(), 1u);
  writer.mark_delivered({rows[0].id}, 200);
  writer.write_out();
  writer.commit();
  expect_mark(2, "a hand-over");
  const std::uint32_t counter = stored_mark(spool_path()).file_counter;
  other.begin_write();
  EXPECT_EQ(other.expire(300), 0);
  EXPECT_TRUE(other.pending(10).empty());
  other.commit();
  EXPECT_EQ(stored_mark(spool_path()).file_counter, counter) << "a write that changed nothing";
  expect_mark(2, "a write that changed nothing");
  enqueue(writer, "kept", 300, 1000);
  writer.begin_write();
  EXPECT_EQ(writer.purge_settled(/*before=*/201, /*now=*/300), 2);
  writer.commit();
  expect_mark(2, "a purge of the rows at and below it, one row above");
  EXPECT_TRUE(other.has_pending());
  EXPECT_EQ(other.count_pending(300), 1);
  // Once no row waits with a ttl, none can be one kiv settled as expired: a mark would spare
  // readers nothing, so the next write that changes anything drops it and keeps none after.
  other.begin_write();
  const auto kept = other.pending(10);
  ASSERT_EQ(kept.size(), 1u);
  other.mark_delivered({kept[0].id}, 300);
  other.write_out();
  other.commit();
  EXPECT_FALSE(stored_mark(spool_path()).mark) << "a hand-over of the last row with a ttl";
  enqueue(writer, "plain", 300, 0);
  EXPECT_FALSE(stored_mark(spool_path()).mark) << "a deliver without a ttl";
  EXPECT_TRUE(other.has_pending());
  EXPECT_EQ(other.count_pending(300), 1);
  EXPECT_EQ(other.pending(10).at(0).body, "plain");
}

TEST(SettledMarkTest, IsTrustedOnlyAtTheCounterItWasKeptAt) {
  struct Case {
    std::optional<SettledMark> stored;
    std::optional<std::uint32_t> counter_now;
    std::optional<std::int64_t> trusted;
  };
  const Case cases[] = {
      {SettledMark{40, 7}, 7, 40},
      {SettledMark{40, 7}, 8, std::nullopt},             // another writer committed since
      {SettledMark{40, 7}, 6, std::nullopt},             // a file from before it
      {SettledMark{40, 7}, std::nullopt, std::nullopt},  // WAL mode, or no counter
      {std::nullopt, 7, std::nullopt},
      {SettledMark{-3, 0}, 0, -3},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_through(c.stored, c.counter_now), c.trusted);
  EXPECT_EQ(counter_after_commit(7), 8u);
  EXPECT_EQ(counter_after_commit(0xffffffffu), 0u) << "SQLite's counter wraps";
}

TEST(SettledMarkTest, AWriteSearchesAboveTheMarkOrBelowWhatItQueued) {
  struct Case {
    std::optional<std::int64_t> began_with;
    std::optional<std::int64_t> lowest_queued;
    std::optional<std::int64_t> above;
  };
  const Case cases[] = {
      {40, std::nullopt, 40},
      {40, 41, 40},
      {40, 40, 39},  // a table without AUTOINCREMENT gave a removed row's id again
      {40, 12, 11},
      {std::nullopt, 12, std::nullopt},  // no mark: from the first row anyway
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(search_above(c.began_with, c.lowest_queued), c.above);
}

TEST(SettledMarkTest, AWriteLeavesItBelowTheOldestRowWaitingOrAtTheLastId) {
  struct Case {
    std::optional<std::int64_t> above;
    std::optional<std::int64_t> oldest_waiting;
    std::optional<std::int64_t> last_id;
    std::int64_t through = 0;
  };
  const Case cases[] = {
      {40, 45, 90, 44},
      {40, 41, 41, 40},
      {40, std::nullopt, 90, 90},
      {40, std::nullopt, 30, 40},  // rows purged from the top
      {40, std::nullopt, std::nullopt, 40},
      {std::nullopt, 1, 5, 0},
      {std::nullopt, -2, 5, -3},  // another writer's id below zero
      {std::nullopt, std::nullopt, 5, 5},
      {std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(through_after(c.above, c.oldest_waiting, c.last_id), c.through);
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
