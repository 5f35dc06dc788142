#include "kiv/store/spool.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/busy_wait.h"
#include "kiv/store/settled_mark.h"
#include "kiv/store/spool_header.h"
#include "kiv/store/spool_quiet.h"

namespace kiv {
namespace {

// Expired: a positive ttl whose end lies before `now`. Shared by every query that looks at it,
// written as kiv_messages_expiring's expression and condition so that index serves them.
constexpr const char* kExpired = "ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// A row at delivered = 0 that kiv settled as expired (spool.h): its settled time lies past its
// ttl's end. That holds for every row expire() settles, and a time left under the id by a row
// that is gone (a table another writer dropped and made anew) cannot make a fresh row expired.
// Queries using it name the table `messages`, not an alias.
constexpr const char* kExpiredByKiv =
    "(ttl_seconds > 0 AND EXISTS (SELECT 1 FROM kiv_message_times kept WHERE kept.id = "
    "messages.id AND kept.settled_at >= messages.created_at + messages.ttl_seconds))";

// Where the header keeps the schema version and the user version, big-endian (SQLite's file
// format).
constexpr std::size_t kSchemaVersionAt = 40;
constexpr std::size_t kUserVersionAt = 60;

std::uint32_t big_endian_at(const std::string& header, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(header[at + i]);
  return value;
}

// About what a write's statements and its pages take under the lock (a deliver faulted in 28
// fresh pages there): mapped before the lock, so others do not wait for the faults.
constexpr std::size_t kHeapUnderWriteLock = 256 * 1024;

bool is_busy(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// For calls that return a code rather than run a statement: they leave the connection's own
// message as it was, "not an error" when nothing failed before.
[[noreturn]] void throw_code(int rc) { throw SQLite::Exception(sqlite3_errstr(rc), rc); }

bool damaged(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// kiv's indexes on the shared table: what waits, what has been handed over, and when waiting rows
// expire. A spool keeps every settled row for the retention period, so without them each hook run
// reads them all. Expired rows stay in the first and the last until the purge, as their delivered
// stays 0: readers start above the settled mark instead (settled_mark.h). Other writers' SQLite
// keeps the indexes up to date like any index; the table's own text is untouched.
constexpr const char* kCreateWaitingIndex =
    "CREATE INDEX IF NOT EXISTS kiv_messages_waiting ON messages (id) WHERE delivered = 0";
constexpr const char* kCreateSettledRowsIndex =
    "CREATE INDEX IF NOT EXISTS kiv_messages_settled ON messages (id) WHERE delivered <> 0";
constexpr const char* kCreateExpiringIndex =
    "CREATE INDEX IF NOT EXISTS kiv_messages_expiring ON messages (created_at + ttl_seconds) "
    "WHERE delivered = 0 AND ttl_seconds > 0";
// The rows that may expire, by id: expire() looks above the settled mark only, where
// kiv_messages_expiring would step over every row it found expired before.
constexpr const char* kCreateTimedIndex =
    "CREATE INDEX IF NOT EXISTS kiv_messages_timed ON messages (id) "
    "WHERE delivered = 0 AND ttl_seconds > 0";
// Only rows with a time: every deliver adds a row whose time is not set yet, and an entry for it
// would be one more page for its commit to write. Every query on it asks for a time before a cut,
// which a time not set never is.
constexpr const char* kCreateSettledIndex =
    "CREATE INDEX IF NOT EXISTS kiv_message_times_set ON kiv_message_times (settled_at) "
    "WHERE settled_at IS NOT NULL";
// An older kiv indexed every row's time; kiv_message_times_set serves what that one did. (Such a
// kiv makes it again, as it makes anything of its own that is missing; this one drops it again.)
constexpr const char* kDropOldSettledIndex = "DROP INDEX IF EXISTS kiv_message_times_settled";
// How far the purge has looked for rows other writers settled (see adopt_settled).
constexpr const char* kCreateStateTable =
    "CREATE TABLE IF NOT EXISTS kiv_spool_state (name TEXT PRIMARY KEY, value INTEGER NOT NULL)";
constexpr const char* kAdoptedThrough = "adopted_through";
// When the purge last looked for them (Unix seconds): it looks again an hour later at the latest.
constexpr const char* kAdoptedAt = "adopted_at";
constexpr std::int64_t kAdoptEverySeconds = 60 * 60;
// Set once the rows an older kiv marked expired with delivered = 2 have been moved to kiv's own
// record, so later writes need not look for them.
constexpr const char* kExpiryKeptApart = "expiry_kept_apart";
// The schema version (SQLite's schema cookie) at which bring_along last found everything in place
// and the old marks moved. Any change to the schema since, by whatever writer, changes it. The
// name counts what bring_along makes: a kiv that makes more takes the next one.
constexpr const char* kBroughtAlongAt = "brought_along_3_at";

// Rows at delivered = 0 that kiv has not settled as expired, above `above` when set; `now` bound
// as ?1 when `unexpired_at_now`. Without kiv's table (another writer's spool, never written by
// kiv) nothing has settled yet.
std::string waiting_rows(std::optional<std::int64_t> above, bool times_table,
                         bool unexpired_at_now) {
  std::string condition = "delivered = 0";
  if (above) condition += fmt::format(" AND messages.id > {}", *above);
  if (times_table) condition += fmt::format(" AND NOT {}", kExpiredByKiv);
  if (unexpired_at_now) condition += fmt::format(" AND NOT ({})", kExpired);
  return condition;
}

// What a hand-over may take (see read_pending), above `above` when set; with `with_now`, a sixth
// column tells whether the row's ttl has run out by ?2.
std::string pending_query(bool with_now, std::optional<std::int64_t> above) {
  // kExpiredByKiv through the row's time joined already (one at most: its id is the key),
  // which spares SQLite a subquery to plan. The ttl's end as kExpired has it, so SQLite's
  // arithmetic decides here as in expire().
  return fmt::format(
      "SELECT messages.id, from_id, body, created_at, t.queued_ns{} "
      "FROM messages LEFT JOIN kiv_message_times t ON t.id = messages.id "
      "WHERE {} AND NOT (ttl_seconds > 0 AND "
      "coalesce(t.settled_at >= messages.created_at + messages.ttl_seconds, 0)) "
      "ORDER BY messages.id LIMIT ?1",
      with_now ? ", ttl_seconds > 0 AND created_at + ttl_seconds < ?2" : "",
      waiting_rows(above, false, false));
}

constexpr const char* kMarkDelivered =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr const char* kSettleDelivered =
    "INSERT INTO kiv_message_times (id, settled_at) VALUES (?1, ?2) "
    "ON CONFLICT (id) DO UPDATE SET settled_at = excluded.settled_at";
constexpr const char* kWaitingWithTtl =
    "SELECT 1 FROM messages WHERE delivered = 0 AND ttl_seconds > 0 LIMIT 1";
constexpr const char* kPageCount = "PRAGMA page_count";
constexpr const char* kPageSize = "PRAGMA page_size";
constexpr const char* kReadKeptState = "SELECT name, value FROM kiv_spool_state";
constexpr const char* kAnyDueToGo = "SELECT 1 FROM kiv_message_times WHERE settled_at < ?1 LIMIT 1";
// The user version's rewrite (write_out) as kiv leaves it; another one is prepared under the lock.
constexpr std::int32_t kUsualUserVersion = 0;
std::string user_version_rewrite(std::int32_t version) {
  return fmt::format("PRAGMA user_version = {}", version);
}

}  // namespace

template <typename Fn>
auto Spool::guarded(const char* action, Fn&& fn) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    std::string message = fmt::format("spool {}: {}: {}", path_text(path_), action, e.what());
    if (is_busy(e)) {
      throw SpoolBusy(
          ExitCode::kFailure,
          fmt::format("{} (another kiv has held its lock for over {} ms)", message, lock_wait_ms_));
    }
    // A damaged file stays damaged: name the way out.
    if (damaged(e)) {
      message += fmt::format("; `kiv reset-spool {}` sets it aside and starts a fresh spool",
                             path_text(path_.parent_path().filename()));
    }
    throw failure(message);
  }
}

Spool::Spool(std::filesystem::path path, int flags, int lock_wait_ms)
    : path_(std::move(path)), lock_wait_ms_(lock_wait_ms) {
  // A link is refused at the spool file itself only: directories above it may be links (a home
  // reached through /home -> /var/home), which SQLite's own no-follow flag would refuse too.
  const os::PathFacts facts = [&] {
    try {
      return os::inspect_path(path_, /*follow_link=*/false);
    } catch (const std::system_error& e) {
      throw failure(fmt::format("spool {}: cannot open: {}", path_text(path_), e.what()));
    }
  }();
  if (facts.is_link) {
    throw refused(fmt::format(
        "spool {} is a symbolic link, and kiv never follows a link at its own files; remove it",
        path_text(path_)));
  }
  if (facts.exists && !facts.owned_by_user) {
    throw refused(fmt::format("spool {} belongs to another user ({}); kiv will not use it",
                              path_text(path_), facts.owner_text));
  }
  if (!facts.exists && (flags & SQLite::OPEN_CREATE) != 0) {
    // Made owner-only before SQLite opens it: its journals take the database file's mode.
    try {
      os::create_private_file(path_);
    } catch (const std::system_error& e) {
      throw failure(fmt::format("spool {}: cannot create: {}", path_text(path_), e.what()));
    }
  }
  guarded("cannot open", [&] { db_ = std::make_unique<SQLite::Database>(path_, flags); });
  busy_wait_ = std::make_unique<BusyWait>();
  wait_for_locks(lock_wait_ms_);
}

void Spool::wait_for_locks(int ms) {
  busy_wait_->install(db_->getHandle(), std::chrono::milliseconds(ms));
}

Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

std::optional<Spool> Spool::open_existing(const std::filesystem::path& path, int lock_wait_ms) {
  if (!path_exists(path)) return std::nullopt;
  return Spool(path, SQLite::OPEN_READWRITE, lock_wait_ms);
}

std::optional<Spool> Spool::open_read_only(const std::filesystem::path& path, int lock_wait_ms) {
  if (!path_exists(path)) return std::nullopt;
  std::filesystem::path journal = path;
  journal += "-journal";
  // Where the file is write-protected SQLite opens it read-only all the same.
  if (path_exists(journal)) return Spool(path, SQLite::OPEN_READWRITE, lock_wait_ms);
  return Spool(path, SQLite::OPEN_READONLY, lock_wait_ms);
}

Spool Spool::open_or_create(const std::filesystem::path& path, int lock_wait_ms) {
  return Spool(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, lock_wait_ms);
}

std::optional<std::int64_t> Spool::enqueue(const std::string& from, const std::string& body,
                                           std::int64_t created_at, std::int64_t ttl_seconds,
                                           const std::function<void()>& before_commit,
                                           const EnqueueOptions& options) {
  // With a bound of its own, a lock held too long at any step (another writer, a hand-over's
  // exclusive lock, a reader at commit) queues nothing: the transaction rolls back and the
  // caller takes another way.
  const bool give_up_when_busy = options.give_up_after_ms.has_value();
  wait_for_locks(options.give_up_after_ms.value_or(lock_wait_ms_));
  struct RestoreWait {
    Spool& spool;
    ~RestoreWait() {
      spool.forget_kept_state();  // read under this transaction only
      spool.wait_for_locks(spool.lock_wait_ms_);
    }
  } restore{*this};
  return guarded("cannot queue the message", [&]() -> std::optional<std::int64_t> {
    try {
      overwrite_freed_space();
      prepare_for_write_lock();
      // The schema is read under the write lock: read before it, under a shared lock of its own,
      // it would hold up the commit of the writer ahead.
      std::optional<SQLite::Transaction> txn;
      txn.emplace(*db_, SQLite::TransactionBehavior::IMMEDIATE);
      if (!in_schema("messages")) {
        // On its own first, so a spool file never lacks the table, whatever happens to the row.
        db_->exec(kCreateMessagesTable);
        txn->commit();
        txn.emplace(*db_, SQLite::TransactionBehavior::IMMEDIATE);
      }
      forget_kept_state();
      const MarkedWrite marked(*this);
      has_table_ = true;
      bring_along();
      if (options.purge_settled_before) purge_when_due(*options.purge_settled_before, created_at);
      SQLite::Statement insert(
          *db_,
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
      insert.bind(1, from);
      insert.bind(2, body);
      insert.bind(3, created_at);
      insert.bind(4, ttl_seconds);
      insert.exec();
      const std::int64_t id = db_->getLastInsertRowid();
      if (options.queued_ns) {
        ensure_times_table();
        SQLite::Statement times(*db_,
                                "INSERT OR REPLACE INTO kiv_message_times (id, queued_ns) "
                                "VALUES (?1, ?2)");
        times.bind(1, id);
        times.bind(2, *options.queued_ns);
        times.exec();
      }
      keep_settled_mark(id);
      before_commit();
      txn->commit();
      return id;
    } catch (const SQLite::Exception& e) {
      if (give_up_when_busy && is_busy(e)) return std::nullopt;
      throw;
    }
  });
}

void Spool::overwrite_freed_space() {
  // Every write, not only the purge: an UPDATE frees the old copy of its row too.
  if (secure_delete_) return;
  db_->exec("PRAGMA secure_delete = ON");
  secure_delete_ = true;
}

void Spool::ensure_times_table() {
  if (has_times_table_) return;
  db_->exec(kCreateTimesTable);
  db_->exec(kCreateSettledIndex);
  has_times_table_ = times_table_seen_ = true;
}

void Spool::bring_along() {
  // Built once, by the first write that finds them missing (a spool from before them, or one
  // another writer made): that write reads every row once. While the schema is as kiv left it,
  // later writes need no statement of their own for it.
  if (brought_along_) return;
  // The version the write began at is in the header it read then, which spares a statement.
  const std::int64_t version =
      write_mark_ && write_mark_->schema_version ? *write_mark_->schema_version : schema_version();
  if (!brought_along_at(version)) {
    db_->exec(kCreateWaitingIndex);
    db_->exec(kCreateSettledRowsIndex);
    db_->exec(kCreateExpiringIndex);
    db_->exec(kCreateTimedIndex);
    ensure_times_table();
    db_->exec(kDropOldSettledIndex);
    db_->exec(kCreateStateTable);
    move_old_expiry_marks();
    keep_state(kBroughtAlongAt, schema_version());
  }
  has_times_table_ = times_table_seen_ = true;
  brought_along_ = true;
}

std::int64_t Spool::schema_version() { return db_->execAndGet("PRAGMA schema_version").getInt64(); }

bool Spool::brought_along_at(std::int64_t version) {
  return kept_state().brought_along_at == version;
}

void Spool::forget_kept_state() { kept_state_.reset(); }

Spool::KeptState Spool::kept_state() {
  // Kept for the transaction it was read in, which began without it (forget_kept_state); outside
  // one, every statement sees the file anew.
  const bool in_transaction = sqlite3_get_autocommit(db_->getHandle()) == 0;
  if (in_transaction && kept_state_) return *kept_state_;
  KeptState state;
  // A spool without kiv's table has nothing kept: no statement for it.
  if (in_schema("kiv_spool_state")) {
    std::optional<SQLite::Statement> fresh;
    SQLite::Statement& read = prepared(kReadKeptState, fresh);
    while (read.executeStep()) {
      const std::string name = read.getColumn(0).getString();
      const std::int64_t value = read.getColumn(1).getInt64();
      if (state.settled_mark.take(name, value)) continue;
      if (name == kBroughtAlongAt) state.brought_along_at = value;
      if (name == kAdoptedAt) state.adopted_at = value;
      if (name == kAdoptedThrough) state.adopted_through = value;
      if (name == kExpiryKeptApart) state.expiry_kept_apart = true;
    }
  }
  if (!in_transaction) return state;
  return kept_state_.emplace(state);
}

void Spool::keep_state(const char* name, std::int64_t value) {
  // An upsert keeps the row where it is: INSERT OR REPLACE would give it a new rowid, and so
  // rewrite the name index's page too.
  SQLite::Statement keep(*db_,
                         "INSERT INTO kiv_spool_state (name, value) VALUES (?1, ?2) "
                         "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
  keep.bind(1, name);
  keep.bind(2, value);
  keep.exec();
  forget_kept_state();
}

void Spool::move_old_expiry_marks() {
  if (kept_state().expiry_kept_apart) return;
  // Their settled time is kept; a row from before kiv kept times settled when its ttl ran out.
  // Only rows with a ttl can be kiv's: any other 2 is left as it is, settled.
  db_->exec(
      "INSERT INTO kiv_message_times (id, settled_at) "
      "SELECT id, created_at + ttl_seconds FROM messages WHERE delivered = 2 AND ttl_seconds > 0 "
      "ON CONFLICT (id) DO UPDATE SET "
      "settled_at = max(coalesce(settled_at, excluded.settled_at), excluded.settled_at)");
  db_->exec("UPDATE messages SET delivered = 0 WHERE delivered = 2 AND ttl_seconds > 0");
  keep_state(kExpiryKeptApart, 1);
}

bool Spool::times_table_exists() {
  if (!times_table_seen_) times_table_seen_ = db_->tableExists("kiv_message_times");
  return times_table_seen_;
}

std::string Spool::waiting_condition(bool unexpired_at_now) {
  return waiting_rows(settled_through(), times_table_exists(), unexpired_at_now);
}

std::optional<std::int64_t> Spool::settled_through() {
  if (write_mark_) return write_mark_->through;
  return trusted_settled_mark();
}

std::optional<std::int64_t> Spool::trusted_settled_mark() {
  // The state row first: reading it takes the shared lock (after rolling back what a killed
  // writer left), under which the header is that of the rows this connection reads.
  if (!state_table_exists()) return std::nullopt;
  const std::optional<SettledMark> stored = kept_state().settled_mark.mark();
  settled_mark_stored_ = stored.has_value();
  if (!stored) return std::nullopt;
  const auto header = read_spool_header(db_->getHandle());
  return trusted_through(stored, header ? change_counter_of(*header) : std::nullopt);
}

bool Spool::state_table_exists() {
  // From the schema SQLite has read already, with no statement to prepare. A table made since
  // counts as absent, which only costs a reader the mark; a missing one stops the read that
  // follows.
  if (!state_table_seen_) state_table_seen_ = in_schema("kiv_spool_state");
  return state_table_seen_;
}

void Spool::open_settled_mark() {
  // Under the write lock, before anything changed: the header on disk is the last commit's.
  WriteMark mark;
  mark.changes = sqlite3_total_changes64(db_->getHandle());
  settled_mark_stored_ = false;
  mark.through = trusted_settled_mark();
  mark.stored = settled_mark_stored_;
  if (const auto header = read_spool_header(db_->getHandle())) {
    mark.counter = change_counter_of(*header);
    if (mark.counter) {
      mark.user_version = big_endian_at(*header, kUserVersionAt);
      // As PRAGMA schema_version gives it: a signed 32-bit value.
      mark.schema_version = static_cast<std::int32_t>(big_endian_at(*header, kSchemaVersionAt));
    }
  }
  write_mark_ = mark;
}

void Spool::keep_settled_mark(std::optional<std::int64_t> lowest_queued) {
  if (!write_mark_ || write_mark_->kept) return;
  write_mark_->kept = true;
  const WriteMark& mark = *write_mark_;
  // Without a counter to store no reader could trust a mark.
  if (!mark.counter || !has_table_) return;
  // The mark spares readers the rows kiv settled as expired, which stay at delivered = 0 with
  // their ttl. With none of those, a reader from the first row reads what it would above a mark:
  // none is kept, and the page it lives on is left as it is. One kept before goes once the write
  // changed anything, so that it can never meet the counter again.
  if (!may_hold_expired_rows()) {
    if (mark.stored && sqlite3_total_changes64(db_->getHandle()) != mark.changes) {
      forget_settled_mark(*db_);
      forget_kept_state();
    }
    return;
  }
  const std::optional<std::int64_t> above = search_above(mark.through, lowest_queued);
  std::int64_t through = 0;
  if (above && lowest_queued) {
    // A deliver settles nothing: the mark stays, or goes just below the row it queued.
    through = *above;
  } else if (mark.waiting && !lowest_queued && (!mark.waiting->empty() || mark.read_all)) {
    // What the search below would find, read already: the oldest row still waiting, or, with
    // none left, the highest id.
    if (!mark.waiting->empty()) {
      through = mark.waiting->front() - 1;
    } else {
      const SQLite::Column last = db_->execAndGet("SELECT max(id) FROM messages");
      through = through_after(
          above, std::nullopt,
          last.isNull() ? std::nullopt : std::optional<std::int64_t>(last.getInt64()));
    }
  } else {
    // Trusted, the mark is searched from, so a write reads only the rows that settled since.
    SQLite::Statement find(
        *db_, fmt::format("SELECT (SELECT id FROM messages WHERE {} ORDER BY id LIMIT 1), "
                          "(SELECT max(id) FROM messages)",
                          waiting_rows(above, times_table_exists(), false)));
    std::optional<std::int64_t> oldest_waiting;
    std::optional<std::int64_t> last_id;
    if (find.executeStep()) {
      if (!find.getColumn(0).isNull()) oldest_waiting = find.getColumn(0).getInt64();
      if (!find.getColumn(1).isNull()) last_id = find.getColumn(1).getInt64();
    }
    through = through_after(above, oldest_waiting, last_id);
  }
  // A write that changed no row (or only kiv's schema) may leave the counter where it was: the
  // stored mark still holds then, or is no longer trusted, never wrongly so.
  if (mark.through == through && sqlite3_total_changes64(db_->getHandle()) == mark.changes) return;
  if (!state_table_seen_) {
    db_->exec(kCreateStateTable);
    state_table_seen_ = true;
  }
  store_settled_mark(*db_, SettledMark{through, counter_after_commit(*mark.counter)});
  forget_kept_state();
}

bool Spool::may_hold_expired_rows() {
  std::optional<SQLite::Statement> fresh;
  SQLite::Statement& probe = prepared(kWaitingWithTtl, fresh);
  const bool found = probe.executeStep();
  probe.reset();
  return found;
}

std::int64_t Spool::count_waiting_rows(std::int64_t now) {
  // One read transaction, so the mark, the counter it is checked against and the rows counted are
  // of one state of the file.
  std::optional<SQLite::Transaction> read;
  if (sqlite3_get_autocommit(db_->getHandle()) != 0) {
    write_mark_.reset();
    forget_kept_state();
    read.emplace(*db_, SQLite::TransactionBehavior::DEFERRED);
  }
  SQLite::Statement query(
      *db_, fmt::format("SELECT COUNT(*) FROM messages WHERE {}", waiting_condition(true)));
  query.bind(1, now);
  const std::int64_t count = query.executeStep() ? query.getColumn(0).getInt64() : 0;
  query.reset();
  if (read) read->commit();
  return count;
}

bool Spool::has_messages_table() {
  if (!has_table_) {
    has_table_ = in_schema("messages") ||
                 guarded("cannot read", [&] { return db_->tableExists("messages"); });
  }
  return has_table_;
}

bool Spool::in_schema(const char* table) {
  return sqlite3_table_column_metadata(db_->getHandle(), "main", table, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Spool::has_pending() {
  if (!has_messages_table()) return false;
  return guarded("cannot read", [&] {
    // One read transaction: its shared lock keeps every commit out between the look and the
    // stamp the quiet note takes.
    std::optional<SQLite::Transaction> read;
    if (!txn_) {
      write_mark_.reset();
      forget_kept_state();
      read.emplace(*db_, SQLite::TransactionBehavior::DEFERRED);
    }
    SQLite::Statement query(*db_, fmt::format("SELECT EXISTS (SELECT 1 FROM messages WHERE {})",
                                              waiting_condition(false)));
    const bool pending = query.executeStep() && query.getColumn(0).getInt() != 0;
    if (!pending && read) note_quiet();
    query.reset();
    if (read) read->commit();
    return pending;
  });
}

void Spool::note_quiet() {
  const auto header = read_spool_header(db_->getHandle());
  if (!header) return;
  if (const auto stamp = stamp_from_header(*header, path_)) note_spool_quiet(path_, *stamp);
}

std::int64_t Spool::count_pending(std::int64_t now) {
  if (!has_messages_table()) return 0;
  return guarded("cannot read", [&] { return count_waiting_rows(now); });
}

bool Spool::moved_away() const {
  int moved = 0;
  const int rc = sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  return rc == SQLITE_OK && moved != 0;
}

void Spool::prepare_hand_over() {
  for (const std::string& text :
       {pending_query(true, std::nullopt), std::string(kMarkDelivered),
        std::string(kSettleDelivered), std::string(kWaitingWithTtl), std::string(kPageCount),
        std::string(kPageSize), std::string(kReadKeptState), std::string(kAnyDueToGo),
        user_version_rewrite(kUsualUserVersion)}) {
    try {
      prepared_ahead_.push_back(std::make_unique<SQLite::Statement>(*db_, text));
    } catch (const SQLite::Exception&) {
      // Prepared under the lock then, where a failure is reported as ever.
    }
  }
}

void Spool::prepare_for_write_lock() {
  // SQLite seeds its generator (a read of the system's random source) when it first makes a
  // journal, and a fresh process faults in the pages its statements and its page cache take:
  // both done now, not while others wait for the lock.
  unsigned char seed = 0;
  sqlite3_randomness(1, &seed);
  os::prefault_heap(kHeapUnderWriteLock);
}

SQLite::Statement& Spool::prepared(const std::string& text,
                                   std::optional<SQLite::Statement>& fresh) {
  for (const auto& statement : prepared_ahead_) {
    if (statement->getQuery() == text) {
      // What a step that failed left is reported by that step, not here.
      statement->tryReset();
      statement->clearBindings();
      return *statement;
    }
  }
  return fresh.emplace(*db_, text);
}

void Spool::begin_write() {
  guarded("cannot lock", [&] {
    overwrite_freed_space();
    prepare_for_write_lock();
    txn_ = std::make_unique<SQLite::Transaction>(*db_, SQLite::TransactionBehavior::EXCLUSIVE);
    forget_kept_state();
    open_settled_mark();
    // bring_along makes the times table too.
    if (has_messages_table()) {
      bring_along();
    } else {
      ensure_times_table();
    }
  });
}

void Spool::write_out() {
  guarded("cannot write", [&] {
    keep_settled_mark();
    // The commit bumps the change counter on page 1: journaled now, by rewriting a header value
    // as it is (as the write found it: kiv never changes it), so the commit only overwrites pages
    // the file already has.
    const std::int64_t version = write_mark_ && write_mark_->user_version
                                     ? *write_mark_->user_version
                                     : db_->execAndGet("PRAGMA user_version").getInt64();
    std::optional<SQLite::Statement> fresh;
    prepared(user_version_rewrite(static_cast<std::int32_t>(version)), fresh).exec();
    // Every other page's old copy went to the journal as it changed. Pages past the file's end
    // would make the commit grow the file: those are written now. Without them the commit only
    // overwrites what the file has, and writing early would cost the journal two more syncs.
    if (!grows_file()) return;
    const int rc = sqlite3_db_cacheflush(db_->getHandle());
    if (rc != SQLITE_OK) throw_code(rc);
  });
}

bool Spool::grows_file() {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  if (sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
          SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
    return true;
  }
  const auto pragma = [&](const char* text) {
    std::optional<SQLite::Statement> fresh;
    SQLite::Statement& read = prepared(text, fresh);
    const std::int64_t value = read.executeStep() ? read.getColumn(0).getInt64() : 0;
    read.reset();
    return value;
  };
  return pragma(kPageCount) * pragma(kPageSize) > size;
}

void Spool::commit() {
  guarded("cannot commit", [&] {
    keep_settled_mark();
    txn_->commit();
    txn_.reset();
    prepared_ahead_.clear();
    write_mark_.reset();
    forget_kept_state();
  });
}

int Spool::expire(std::int64_t now) {
  return guarded("cannot expire messages", [&] {
    ensure_times_table();
    // Above the mark by kiv_messages_timed, the time written so that index serves it rather than
    // kiv_messages_expiring, where every row found expired before still lies; without a mark, by
    // the time.
    const std::optional<std::int64_t> through = settled_through();
    const std::string lapsed =
        through ? fmt::format("ttl_seconds > 0 AND +created_at + ttl_seconds < ?1 AND {}",
                              waiting_rows(through, true, false))
                : fmt::format("{} AND {}", kExpired, waiting_rows(std::nullopt, true, false));
    // Settled once: a later call (the clock set back, or forward) leaves its time as it is.
    SQLite::Statement settle(
        *db_, fmt::format("INSERT INTO kiv_message_times (id, settled_at) "
                          "SELECT id, ?1 FROM messages WHERE {} "
                          "ON CONFLICT (id) DO UPDATE SET settled_at = excluded.settled_at",
                          lapsed));
    settle.bind(1, now);
    const int settled = settle.exec();
    if (write_mark_ && settled > 0) write_mark_->waiting.reset();
    return settled;
  });
}

std::vector<SpoolRow> Spool::expire_and_read_pending(std::int64_t now, std::size_t limit) {
  // expire() settles waiting rows past their ttl, every one of which pending() would read: when
  // it read them all and none has run out, there is nothing to settle.
  bool lapsed = false;
  std::vector<SpoolRow> rows = read_pending(limit, now, lapsed);
  if (!lapsed && rows.size() < limit) return rows;
  expire(now);
  return pending(limit);
}

std::vector<SpoolRow> Spool::pending(std::size_t limit) {
  bool lapsed = false;
  return read_pending(limit, std::nullopt, lapsed);
}

std::vector<SpoolRow> Spool::read_pending(std::size_t limit, std::optional<std::int64_t> now,
                                          bool& lapsed) {
  return guarded("cannot read", [&] {
    ensure_times_table();
    std::optional<SQLite::Statement> fresh;
    SQLite::Statement& query = prepared(pending_query(now.has_value(), settled_through()), fresh);
    query.bind(1, static_cast<std::int64_t>(limit));
    if (now) query.bind(2, *now);
    std::vector<SpoolRow> rows;
    while (query.executeStep()) {
      SpoolRow row{query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                   query.getColumn(2).getString(), query.getColumn(3).getInt64(), std::nullopt};
      if (!query.getColumn(4).isNull()) row.queued_ns = query.getColumn(4).getInt64();
      if (now && query.getColumn(5).getInt() != 0) lapsed = true;
      rows.push_back(std::move(row));
    }
    query.reset();
    if (write_mark_) {
      std::vector<std::int64_t>& waiting = write_mark_->waiting.emplace();
      for (const SpoolRow& row : rows) waiting.push_back(row.id);
      write_mark_->read_all = rows.size() < limit;
    }
    return rows;
  });
}

void Spool::mark_delivered(const std::vector<std::int64_t>& ids, std::int64_t now) {
  guarded("cannot mark messages delivered", [&] {
    ensure_times_table();
    std::optional<SQLite::Statement> fresh_update;
    std::optional<SQLite::Statement> fresh_settle;
    SQLite::Statement& update = prepared(kMarkDelivered, fresh_update);
    SQLite::Statement& settle = prepared(kSettleDelivered, fresh_settle);
    for (const std::int64_t id : ids) {
      update.bind(1, id);
      if (update.exec() > 0) {
        settle.bind(1, id);
        settle.bind(2, now);
        settle.exec();
        settle.reset();
        if (write_mark_ && write_mark_->waiting) std::erase(*write_mark_->waiting, id);
      }
      update.reset();
    }
  });
}

void Spool::adopt_settled(std::int64_t now) {
  // Rows at or below the cursor had all settled when the purge last looked, so only settled rows
  // above it can lack a time. The cursor stops below the oldest waiting row: a row another writer
  // settles later is above it then. Rows kiv settles come oldest first, so few settled rows lie
  // above it, and kiv_messages_settled finds them without reading the waiting ones. An expired
  // row has its time already, so it holds the cursor back no more than a handed-over one.
  db_->exec(kCreateStateTable);
  const std::int64_t from = kept_state().adopted_through.value_or(0);
  SQLite::Statement adopt(*db_,
                          "INSERT INTO kiv_message_times (id, settled_at) "
                          "SELECT id, ?1 FROM messages WHERE id > ?2 AND delivered <> 0 "
                          "ON CONFLICT (id) DO UPDATE SET settled_at = excluded.settled_at "
                          "WHERE settled_at IS NULL");
  adopt.bind(1, now);
  adopt.bind(2, from);
  adopt.exec();
  SQLite::Statement bound(
      *db_, fmt::format("SELECT coalesce((SELECT id - 1 FROM messages WHERE {} ORDER BY id "
                        "LIMIT 1), (SELECT max(id) FROM messages), 0)",
                        waiting_condition(false)));
  const std::int64_t through = bound.executeStep() ? bound.getColumn(0).getInt64() : 0;
  if (through <= from) return;
  keep_state(kAdoptedThrough, through);
}

int Spool::purge_settled(std::int64_t before, std::int64_t now) {
  return guarded("cannot remove old messages", [&] {
    if (!has_messages_table()) return 0;
    ensure_times_table();
    adopt_settled(now);
    return remove_settled_before(before);
  });
}

int Spool::purge_when_due(std::int64_t before, std::int64_t now) {
  return guarded("cannot remove old messages", [&] {
    if (!has_messages_table()) return 0;
    bring_along();
    const std::optional<std::int64_t> looked_at = kept_state().adopted_at;
    // A row another writer settled gets its time when the purge looks for it, so looking at most
    // the retention apart (an hour at most) keeps it no longer than that past its retention. A
    // clock set back looks at once.
    const std::int64_t every = std::clamp<std::int64_t>(now - before, 0, kAdoptEverySeconds);
    if (!looked_at || now < *looked_at || now - *looked_at >= every) {
      adopt_settled(now);
      keep_state(kAdoptedAt, now);
      return remove_settled_before(before);
    }
    // Rows kiv settled all have their time: none before the cut, nothing to remove.
    std::optional<SQLite::Statement> fresh;
    SQLite::Statement& due = prepared(kAnyDueToGo, fresh);
    due.bind(1, before);
    const bool any_due = due.executeStep();
    due.reset();
    return any_due ? remove_settled_before(before) : 0;
  });
}

int Spool::remove_settled_before(std::int64_t before) {
  overwrite_freed_space();
  // Handed over or expired alike: every settled row has its time here.
  SQLite::Statement purge(
      *db_, fmt::format("DELETE FROM messages WHERE id IN (SELECT id FROM kiv_message_times "
                        "WHERE settled_at < ?1) AND (delivered <> 0 OR {})",
                        kExpiredByKiv));
  purge.bind(1, before);
  const int removed = purge.exec();
  if (removed > 0) {
    SQLite::Statement forget(*db_,
                             "DELETE FROM kiv_message_times WHERE settled_at < ?1 AND NOT "
                             "EXISTS (SELECT 1 FROM messages m WHERE m.id = kiv_message_times.id)");
    forget.bind(1, before);
    forget.exec();
  }
  return removed;
}

std::int64_t Spool::keep_settled(const std::string& from, const std::string& body,
                                 std::int64_t created_at, std::int64_t now) {
  return guarded("cannot keep the message", [&] {
    db_->exec(kCreateMessagesTable);
    has_table_ = true;
    bring_along();
    SQLite::Statement insert(*db_,
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                             "delivered) VALUES (?1, ?2, ?3, 0, 1)");
    insert.bind(1, from);
    insert.bind(2, body);
    insert.bind(3, created_at);
    insert.exec();
    const std::int64_t id = db_->getLastInsertRowid();
    SQLite::Statement times(
        *db_, "INSERT OR REPLACE INTO kiv_message_times (id, settled_at) VALUES (?1, ?2)");
    times.bind(1, id);
    times.bind(2, now);
    times.exec();
    return id;
  });
}

std::optional<SpoolRow> Spool::row(std::int64_t id) {
  if (!has_messages_table()) return std::nullopt;
  return guarded("cannot read", [&]() -> std::optional<SpoolRow> {
    SQLite::Statement query(*db_,
                            "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1");
    query.bind(1, id);
    if (!query.executeStep()) return std::nullopt;
    return SpoolRow{query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                    query.getColumn(2).getString(), query.getColumn(3).getInt64(), std::nullopt};
  });
}

std::optional<SpoolContents> Spool::lock_and_read(std::int64_t now) {
  try {
    // Held until copy_aside_and_empty() commits, or rolled back when the connection closes.
    db_->exec("BEGIN EXCLUSIVE");
    SQLite::Statement check(*db_, "PRAGMA quick_check");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok") return std::nullopt;
    SpoolContents contents;
    if (db_->tableExists("messages")) {
      has_table_ = true;
      contents.waiting = count_waiting_rows(now);
      contents.last_id = db_->execAndGet("SELECT COALESCE(MAX(id), 0) FROM messages").getInt64();
      if (db_->tableExists("sqlite_sequence")) {
        SQLite::Statement seq(*db_, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
        if (seq.executeStep()) {
          contents.last_id = std::max(contents.last_id, seq.getColumn(0).getInt64());
        }
      }
    }
    return contents;
  } catch (const SQLite::Exception& e) {
    if (damaged(e)) return std::nullopt;
    throw failure(fmt::format("spool {}: cannot check it: {}", path_text(path_), e.what()));
  }
}

void Spool::copy_aside_and_empty(const std::filesystem::path& aside) {
  // Under the exclusive lock, with no journal left, the file on disk is the whole spool. It is
  // read through SQLite's own descriptor: closing any other one would drop the process's locks.
  std::string bytes = guarded("cannot copy it", [&] {
    sqlite3_file* file = nullptr;
    int rc = sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
    sqlite3_int64 size = 0;
    if (rc == SQLITE_OK && file != nullptr) rc = file->pMethods->xFileSize(file, &size);
    std::string copy(static_cast<std::size_t>(size), '\0');
    if (rc == SQLITE_OK && size > 0) {
      rc = file->pMethods->xRead(file, copy.data(), static_cast<int>(size), 0);
    }
    if (rc != SQLITE_OK) throw_code(rc);
    return copy;
  });
  write_file_atomic(aside, bytes);
  guarded("cannot empty it", [&] {
    if (has_table_) {
      overwrite_freed_space();
      db_->exec("DELETE FROM messages");
      if (db_->tableExists("kiv_message_times")) db_->exec("DELETE FROM kiv_message_times");
    }
    db_->exec("COMMIT");
  });
}

void Spool::continue_ids_after(std::int64_t last_id) {
  guarded("cannot start its ids", [&] {
    SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    db_->exec(kCreateMessagesTable);
    has_table_ = true;
    SQLite::Statement add(
        *db_,
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'messages', ?1 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'messages')");
    add.bind(1, last_id);
    add.exec();
    SQLite::Statement raise(
        *db_, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'messages' AND seq < ?1");
    raise.bind(1, last_id);
    raise.exec();
    txn.commit();
  });
}

}  // namespace kiv
