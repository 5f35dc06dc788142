#include "kiv/store/spool.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {
namespace {

// Expired: a positive ttl whose end lies before `now`. Shared by every query that looks at it.
constexpr const char* kExpired = "ttl_seconds > 0 AND created_at + ttl_seconds < ?1";

bool is_busy(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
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
    const int code = e.getErrorCode() & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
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
    throw refused(fmt::format("spool {} belongs to another user (uid {}); kiv will not use it",
                              path_text(path_), facts.owner));
  }
  if (!facts.exists && (flags & SQLite::OPEN_CREATE) != 0) {
    // Made owner-only before SQLite opens it: its journals take the database file's mode.
    try {
      os::create_private_file(path_);
    } catch (const std::system_error& e) {
      throw failure(fmt::format("spool {}: cannot create: {}", path_text(path_), e.what()));
    }
  }
  guarded("cannot open",
          [&] { db_ = std::make_unique<SQLite::Database>(path_, flags, lock_wait_ms_); });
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
  return Spool(path, SQLite::OPEN_READONLY, lock_wait_ms);
}

Spool Spool::open_or_create(const std::filesystem::path& path, int lock_wait_ms) {
  return Spool(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, lock_wait_ms);
}

std::int64_t Spool::enqueue(const std::string& from, const std::string& body,
                            std::int64_t created_at, std::int64_t ttl_seconds,
                            const std::function<void()>& before_commit) {
  return *enqueue(from, body, created_at, ttl_seconds, before_commit, EnqueueOptions{});
}

std::optional<std::int64_t> Spool::enqueue(const std::string& from, const std::string& body,
                                           std::int64_t created_at, std::int64_t ttl_seconds,
                                           const std::function<void()>& before_commit,
                                           const EnqueueOptions& options) {
  // With a bound of its own, a lock held too long at any step (another writer, a hand-over's
  // exclusive lock, a reader at commit) queues nothing: the transaction rolls back and the
  // caller takes another way.
  const bool give_up_when_busy = options.lock_wait_ms < lock_wait_ms_;
  db_->setBusyTimeout(options.lock_wait_ms);
  struct RestoreWait {
    SQLite::Database& db;
    int ms;
    ~RestoreWait() {
      try {
        db.setBusyTimeout(ms);
      } catch (const SQLite::Exception&) {
      }
    }
  } restore{*db_, lock_wait_ms_};
  return guarded("cannot queue the message", [&]() -> std::optional<std::int64_t> {
    try {
      // On its own first, so a spool file never lacks the table, whatever happens to the row.
      db_->exec(kCreateMessagesTable);
      overwrite_freed_space();
      SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
      if (options.purge_settled_before) purge_settled(*options.purge_settled_before, created_at);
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
      before_commit();
      txn.commit();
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
  has_times_table_ = true;
}

bool Spool::has_messages_table() {
  if (!has_table_)
    has_table_ = guarded("cannot read", [&] { return db_->tableExists("messages"); });
  return has_table_;
}

bool Spool::has_pending() {
  if (!has_messages_table()) return false;
  return guarded("cannot read", [&] {
    SQLite::Statement query(*db_, "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0)");
    return query.executeStep() && query.getColumn(0).getInt() != 0;
  });
}

std::int64_t Spool::count_pending(std::int64_t now) {
  if (!has_messages_table()) return 0;
  return guarded("cannot read", [&] {
    SQLite::Statement query(
        *db_,
        fmt::format("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND NOT ({})", kExpired));
    query.bind(1, now);
    return query.executeStep() ? query.getColumn(0).getInt64() : std::int64_t{0};
  });
}

void Spool::begin_write() {
  guarded("cannot lock", [&] {
    overwrite_freed_space();
    txn_ = std::make_unique<SQLite::Transaction>(*db_, SQLite::TransactionBehavior::EXCLUSIVE);
    ensure_times_table();
  });
}

void Spool::commit() {
  guarded("cannot commit", [&] {
    txn_->commit();
    txn_.reset();
  });
}

int Spool::expire(std::int64_t now) {
  return guarded("cannot expire messages", [&] {
    ensure_times_table();
    SQLite::Statement settle(
        *db_, fmt::format("INSERT INTO kiv_message_times (id, settled_at) "
                          "SELECT id, ?1 FROM messages WHERE delivered = 0 AND {} "
                          "ON CONFLICT (id) DO UPDATE SET settled_at = excluded.settled_at",
                          kExpired));
    settle.bind(1, now);
    settle.exec();
    SQLite::Statement update(
        *db_,
        fmt::format("UPDATE messages SET delivered = 2 WHERE delivered = 0 AND {}", kExpired));
    update.bind(1, now);
    return update.exec();
  });
}

std::vector<SpoolRow> Spool::pending(std::size_t limit) {
  return guarded("cannot read", [&] {
    ensure_times_table();
    SQLite::Statement query(*db_,
                            "SELECT m.id, m.from_id, m.body, m.created_at, t.queued_ns "
                            "FROM messages m LEFT JOIN kiv_message_times t ON t.id = m.id "
                            "WHERE m.delivered = 0 ORDER BY m.id LIMIT ?1");
    query.bind(1, static_cast<std::int64_t>(limit));
    std::vector<SpoolRow> rows;
    while (query.executeStep()) {
      SpoolRow row{query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                   query.getColumn(2).getString(), query.getColumn(3).getInt64(), std::nullopt};
      if (!query.getColumn(4).isNull()) row.queued_ns = query.getColumn(4).getInt64();
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

void Spool::mark_delivered(const std::vector<std::int64_t>& ids, std::int64_t now) {
  guarded("cannot mark messages delivered", [&] {
    ensure_times_table();
    SQLite::Statement update(*db_,
                             "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0");
    SQLite::Statement settle(*db_,
                             "INSERT INTO kiv_message_times (id, settled_at) VALUES (?1, ?2) "
                             "ON CONFLICT (id) DO UPDATE SET settled_at = excluded.settled_at");
    for (const std::int64_t id : ids) {
      update.bind(1, id);
      if (update.exec() > 0) {
        settle.bind(1, id);
        settle.bind(2, now);
        settle.exec();
        settle.reset();
      }
      update.reset();
    }
  });
}

int Spool::purge_settled(std::int64_t before, std::int64_t now) {
  return guarded("cannot remove old messages", [&] {
    ensure_times_table();
    overwrite_freed_space();
    SQLite::Statement adopt(*db_,
                            "INSERT INTO kiv_message_times (id, settled_at) "
                            "SELECT id, ?1 FROM messages WHERE delivered <> 0 AND true "
                            "ON CONFLICT (id) DO UPDATE SET settled_at = excluded.settled_at "
                            "WHERE settled_at IS NULL");
    adopt.bind(1, now);
    adopt.exec();
    SQLite::Statement purge(*db_,
                            "DELETE FROM messages WHERE delivered <> 0 AND id IN "
                            "(SELECT id FROM kiv_message_times WHERE settled_at < ?1)");
    purge.bind(1, before);
    const int removed = purge.exec();
    if (removed > 0)
      db_->exec("DELETE FROM kiv_message_times WHERE id NOT IN (SELECT id FROM messages)");
    return removed;
  });
}

std::int64_t Spool::keep_settled(const std::string& from, const std::string& body,
                                 std::int64_t created_at, std::int64_t now) {
  return guarded("cannot keep the message", [&] {
    db_->exec(kCreateMessagesTable);
    has_table_ = true;
    ensure_times_table();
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

}  // namespace kiv
