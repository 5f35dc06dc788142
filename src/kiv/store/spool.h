#pragma once
// The agent's spool: an SQLite file of queued messages. kiv appends rows (deliver), moves
// `delivered` from 0 to 1 when it hands a row over, and removes settled rows once they have been
// kept for the retention period, with secure_delete so their text is overwritten.
//
// The `messages` table is shared with other writers and stays exactly as they make it, and so
// does what its columns mean: `delivered` is 0 until the row is handed over, then 1. What kiv
// needs besides lives in its own table, kiv_message_times, keyed by the row id: when kiv queued
// the row (nanoseconds, to keep time order with inbox files) and when it settled (a row's
// created_at can be anything, so retention counts from kiv's own clock).
//
// A row settles when it is handed over (delivered = 1) or when kiv finds its ttl run out. An
// expired row was never handed over, so it keeps delivered = 0 and its lapsed ttl shows beside
// it; its settled_at is kiv's record of the expiry. kiv never hands it over, counts it or lets it
// hold up the quiet note, whatever the clock says later, and removes it after the retention.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/base/error.h"
#include "kiv/store/lock_wait.h"
#include "kiv/store/settled_mark.h"

namespace SQLite {
class Database;
class Statement;
class Transaction;
}  // namespace SQLite

namespace kiv {

class BusyWait;

// The table, exactly as every writer of a spool creates it.
inline constexpr const char* kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// A connection's wait for another's lock when none is given: a command's (lock_wait.h).
inline constexpr int kBusyTimeoutMs = static_cast<int>(kCommandLockWait.count());

inline constexpr const char* kCreateTimesTable =
    "CREATE TABLE IF NOT EXISTS kiv_message_times ("
    "id INTEGER PRIMARY KEY, queued_ns INTEGER, settled_at INTEGER)";

struct SpoolRow {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> queued_ns;  // set when kiv queued it
};

// What a spool holds, read under its exclusive lock before it is set aside.
struct SpoolContents {
  std::int64_t waiting = 0;  // unexpired rows at delivered = 0
  std::int64_t last_id = 0;  // the highest row id it ever gave out
};

struct EnqueueOptions {
  std::optional<std::int64_t> queued_ns;  // recorded beside the row
  // Settled rows kept since before this (Unix seconds) are removed in the same transaction.
  std::optional<std::int64_t> purge_settled_before;
  // When set, how long to wait for the spool's locks; past it enqueue gives up, queues nothing
  // and returns nullopt. Unset, the spool's own wait holds and SpoolBusy is thrown past it.
  std::optional<int> give_up_after_ms;
};

// Thrown (kFailure) when another process held the spool's lock for the whole wait: nothing was
// read or changed, and a later try may well succeed.
class SpoolBusy : public Error {
 public:
  using Error::Error;
};

// Every failure is thrown as kiv::Error (kFailure) naming the file. A spool that cannot be read
// is never written: kiv opens it without the create flag and only writes after reading the rows
// it changes.
class Spool {
 public:
  // nullopt when there is no spool file. Never creates one. `lock_wait_ms` bounds every wait for
  // another process's lock; past it a call throws SpoolBusy.
  static std::optional<Spool> open_existing(const std::filesystem::path& path,
                                            int lock_wait_ms = lock_wait_ms_of(Waiter::kCommand));
  // Writes nothing, except that it rolls back what a writer killed during its commit left behind
  // (a hot journal), which a read-only connection cannot do and would fail on.
  static std::optional<Spool> open_read_only(const std::filesystem::path& path,
                                             int lock_wait_ms = lock_wait_ms_of(Waiter::kCommand));
  // Creates the file and the table when absent.
  static Spool open_or_create(const std::filesystem::path& path,
                              int lock_wait_ms = lock_wait_ms_of(Waiter::kCommand));

  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  // Queues one row in its own write transaction; `before_commit` runs inside it, so a marker it
  // raises is up before the row becomes visible. Returns the row id, or nullopt (nothing queued)
  // when a lock stayed taken past options.give_up_after_ms (see EnqueueOptions).
  std::optional<std::int64_t> enqueue(const std::string& from, const std::string& body,
                                      std::int64_t created_at, std::int64_t ttl_seconds,
                                      const std::function<void()>& before_commit,
                                      const EnqueueOptions& options = {});

  // False while the file holds no `messages` table: a deliver has made the file and not yet the
  // table (or another program left an empty database). Such a spool holds nothing yet.
  bool has_messages_table();
  // Any row still at delivered = 0 that kiv has not settled as expired, whether its ttl has run
  // out by now or not. Takes no write lock. Finding none, it leaves the quiet note
  // (spool_quiet.h) for the next check.
  bool has_pending();
  // True when the file at the spool's path is no longer the one this connection has open (its
  // perch was moved or removed meanwhile). Always false where the system cannot tell; there
  // (Windows) a directory does not move while a file in it is open.
  bool moved_away() const;

  // Rows waiting at `now`: at delivered = 0, neither settled as expired nor past their ttl.
  std::int64_t count_pending(std::int64_t now);

  // Before begin_write, for a hand-over: prepares the statements its read and its marks run
  // under the write lock, so the lock is held for less. Where a statement cannot be prepared yet
  // (kiv's table not made), it is prepared under the lock, as without this. A schema changed
  // meanwhile prepares it again there.
  void prepare_hand_over();
  // BEGIN EXCLUSIVE: the rest of the calls below run under the write lock until commit() or
  // destruction (which rolls back). Exclusive from the start, not only at commit: a reader that
  // came in meanwhile cannot make the commit wait (and fail) after the batch went out.
  void begin_write();
  // Writes what the transaction changed out to the file now (the journal first), so that
  // commit() needs no more room; throws while a full disk can still stop it. A hand-over calls
  // it before anything leaves for the agent.
  void write_out();
  void commit();
  // Settles the rows whose ttl has run out at `now` (their delivered stays 0); returns how many.
  int expire(std::int64_t now);
  // Up to `limit` rows at delivered = 0 that have not settled, oldest first: after expire(now),
  // what may be handed over.
  std::vector<SpoolRow> pending(std::size_t limit);
  // expire(now), then pending(limit): what a hand-over may take at `now`. Where the rows waiting
  // show that expire() would settle none, they are read once and nothing else runs.
  std::vector<SpoolRow> expire_and_read_pending(std::int64_t now, std::size_t limit);
  // Sets delivered = 1 on these rows (those still at 0), settled at `now`.
  void mark_delivered(const std::vector<std::int64_t>& ids, std::int64_t now);
  // Removes rows settled before `before` (Unix seconds), overwriting their text. A settled row
  // kiv has no time for (another writer's, or one from before kiv kept times) counts as settled
  // at `now`. Returns how many rows went.
  int purge_settled(std::int64_t before, std::int64_t now);
  // The same where it can remove something, as a write's side task: rows other writers settled
  // are looked for (and given the time `now`) at most `now - before` and at most an hour apart,
  // so such a row may stay that much longer; a row kiv settled goes as soon as it is due.
  int purge_when_due(std::int64_t before, std::int64_t now);
  // Adds a row already settled at `now` (delivered = 1): a message handed over from elsewhere
  // that is kept for `kiv show`. Returns its id.
  std::int64_t keep_settled(const std::string& from, const std::string& body,
                            std::int64_t created_at, std::int64_t now);
  // The body of row `id`, pending or settled and still kept; nullopt when there is none.
  std::optional<SpoolRow> row(std::int64_t id);

  // --- Setting a spool aside (reset-spool).
  // Takes the exclusive lock, rolling back a killed writer's journal first, and reads what the
  // spool holds; nullopt when SQLite finds the file damaged. Other failures (a lock held past
  // the busy timeout, an I/O error) throw: they are no proof of damage.
  std::optional<SpoolContents> lock_and_read(std::int64_t now);
  // After lock_and_read: copies the whole file to `aside` (a new, private file), empties this
  // one and commits. The file itself stays where it is: a connection another process holds to
  // it, waiting for the lock, goes on writing to the spool in place, and the ids go on from
  // where they were.
  void copy_aside_and_empty(const std::filesystem::path& aside);
  // A fresh spool's first id comes after `last_id`, so ids a cut marker named before a reset
  // never come back for another message.
  void continue_ids_after(std::int64_t last_id);

 private:
  Spool(std::filesystem::path path, int flags, int lock_wait_ms);
  template <typename Fn>
  auto guarded(const char* action, Fn&& fn);
  void ensure_times_table();
  // kiv's tables and indexes, and the one-time move of rows an older kiv marked expired.
  void bring_along();
  void move_old_expiry_marks();
  std::int64_t schema_version();
  // True when committing now would make the spool file longer (or its length is not known).
  bool grows_file();
  // True when `table` is in the schema SQLite has read (reading it first when need be), looked up
  // without a statement or a lock of its own. False also when the look failed: a caller that
  // must know looks again with a statement, which reports the failure.
  bool in_schema(const char* table);
  // True when bring_along left everything in place at this schema version.
  bool brought_along_at(std::int64_t version);
  // What kiv keeps in kiv_spool_state (the settled mark, bring_along's and the purge's notes),
  // read with one statement once per transaction.
  struct KeptState {
    StoredSettledMark settled_mark;
    std::optional<std::int64_t> brought_along_at;
    std::optional<std::int64_t> adopted_at;
    std::optional<std::int64_t> adopted_through;
    bool expiry_kept_apart = false;
  };
  KeptState kept_state();
  // Every transaction begins by forgetting what an earlier one read: another writer may have
  // changed it since, or the write that changed it rolled back.
  void forget_kept_state();
  void keep_state(const char* name, std::int64_t value);
  bool times_table_exists();
  // The condition for rows kiv may still hand over (see has_pending), `now` bound as ?1 when set.
  std::string waiting_condition(bool unexpired_at_now);
  std::int64_t count_waiting_rows(std::int64_t now);
  // pending(limit); with `now`, `lapsed` tells whether a row read has run past its ttl by then.
  std::vector<SpoolRow> read_pending(std::size_t limit, std::optional<std::int64_t> now,
                                     bool& lapsed);
  void note_quiet();
  // --- The settled mark (settled_mark.h).
  // The id readers of what waits may start above, under the lock the caller's transaction holds.
  std::optional<std::int64_t> settled_through();
  // The stored mark, if the file is still at the counter it was kept at.
  std::optional<std::int64_t> trusted_settled_mark();
  // False when no row can be one kiv settled as expired (none waits with a ttl): a mark would
  // spare readers nothing then.
  bool may_hold_expired_rows();
  bool state_table_exists();
  // Right after a write transaction began, before it changes anything: the mark it goes by.
  void open_settled_mark();
  // Before the write commits: moves the mark up past what settled, or, for enqueue's write, which
  // settles nothing, down below the row it queued (`lowest_queued`) when that lies at or below
  // it; stores it with the counter the commit will leave.
  void keep_settled_mark(std::optional<std::int64_t> lowest_queued = std::nullopt);
  // The mark of the write under way, for its readers; kept at most once.
  struct WriteMark {
    std::optional<std::int64_t> through;
    std::optional<std::uint32_t> counter;  // the file's when the write began
    std::int64_t changes = 0;              // the connection's row changes then
    bool stored = false;                   // a mark was stored then, trusted or not
    bool kept = false;
    // The rows still waiting above `through` as this write last read them, oldest first, less
    // those it handed over since; `read_all` when the read had no more. The mark's search would
    // find the same, so keep_settled_mark takes them instead. Unset until a read, and after any
    // change that can settle a waiting row otherwise.
    std::optional<std::vector<std::int64_t>> waiting;
    bool read_all = false;
    std::optional<std::uint32_t> user_version;   // the header's when the write began
    std::optional<std::int64_t> schema_version;  // likewise
  };
  // While it lives, readers inside enqueue's write go by the mark it began with.
  struct MarkedWrite {
    explicit MarkedWrite(Spool& spool) : spool(spool) { spool.open_settled_mark(); }
    MarkedWrite(const MarkedWrite&) = delete;
    MarkedWrite& operator=(const MarkedWrite&) = delete;
    ~MarkedWrite() { spool.write_mark_.reset(); }
    Spool& spool;
  };
  // Gives settled rows kiv has no time for (other writers settled them) the time `now`.
  void adopt_settled(std::int64_t now);
  // The purge itself, after adopt_settled: removes what settled before `before`.
  int remove_settled_before(std::int64_t before);
  // Freed space is overwritten, so removed and rewritten rows leave no text behind.
  void overwrite_freed_space();
  // What a write's first steps would do under the lock, done before it is taken.
  void prepare_for_write_lock();
  // Waits up to `ms` for another connection's lock from now on (busy_wait.h).
  void wait_for_locks(int ms);
  // The statement prepare_hand_over() prepared with this text, reset; else a new one in `fresh`.
  SQLite::Statement& prepared(const std::string& text, std::optional<SQLite::Statement>& fresh);

  std::filesystem::path path_;
  int lock_wait_ms_ = kBusyTimeoutMs;
  std::unique_ptr<BusyWait> busy_wait_;  // where the connection's busy handler keeps its state
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Transaction> txn_;
  // After db_, so they are finalized before it closes.
  std::vector<std::unique_ptr<SQLite::Statement>> prepared_ahead_;
  bool has_table_ = false;  // once seen, the table stays: kiv never drops it
  bool has_times_table_ = false;
  bool times_table_seen_ = false;
  bool state_table_seen_ = false;
  bool settled_mark_stored_ = false;  // by the last trusted_settled_mark()
  std::optional<WriteMark> write_mark_;
  bool brought_along_ = false;
  bool secure_delete_ = false;
  std::optional<KeptState> kept_state_;
};

}  // namespace kiv
