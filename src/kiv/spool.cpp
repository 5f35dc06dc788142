/*
 * Stores messages in an SQLite table and tracks each one by its delivered column: 0 is pending, 1
 * delivered, 2 expired. enqueue runs in a transaction of its own, while begin_write and commit let
 * a caller put expire, pending and mark_delivered under one write lock. Those three use the table
 * without checking for it, so has_messages_table must have returned true first.
 */
#include "kiv/spool.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "kiv/error.h"
#include "kiv/files.h"

namespace kiv {
namespace {

// Expired: a positive ttl whose end lies before `now`. Shared by every query that looks at it.
constexpr const char* kExpired = "ttl_seconds > 0 AND created_at + ttl_seconds < ?1";

}  // namespace

// Returns what fn returns and turns an SQLite exception into a failure that names the spool and
// the action. Other exceptions pass through unchanged.
template <typename Fn>
auto Spool::guarded(const char* action, Fn&& fn) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    std::string message = fmt::format("spool {}: {}: {}", path_text(path_), action, e.what());
    // A damaged file stays damaged: name the way out.
    const int code = e.getErrorCode() & 0xff;
    // The mask drops the detail of an extended code: 267, SQLITE_CORRUPT_VTAB, becomes 11,
    // SQLITE_CORRUPT.
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
      message += fmt::format("; `kiv reset-spool {}` sets it aside and starts a fresh spool",
                             path_text(path_.parent_path().filename()));
    }
    throw failure(message);
  }
}

Spool::Spool(std::filesystem::path path, int flags) : path_(std::move(path)) {
  guarded("cannot open", [&] {
    // SQLite refuses a path with a symbolic link in it, and a locked database is waited for up to
    // the timeout.
    db_ = std::make_unique<SQLite::Database>(path_, flags | SQLite::OPEN_NOFOLLOW, kBusyTimeoutMs);
  });
}

Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

std::optional<Spool> Spool::open_existing(const std::filesystem::path& path) {
  // If the file vanishes after this check, opening throws, because neither flag set here creates
  // it.
  if (!path_exists(path)) return std::nullopt;
  return Spool(path, SQLite::OPEN_READWRITE);
}

std::optional<Spool> Spool::open_read_only(const std::filesystem::path& path) {
  if (!path_exists(path)) return std::nullopt;
  return Spool(path, SQLite::OPEN_READONLY);
}

Spool Spool::open_or_create(const std::filesystem::path& path) {
  // A newly created file has no table until the first enqueue.
  return Spool(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

std::int64_t Spool::enqueue(const std::string& from, const std::string& body,
                            std::int64_t created_at, std::int64_t ttl_seconds,
                            const std::function<void()>& before_commit) {
  return guarded("cannot queue the message", [&] {
    // On its own first, so a spool file never lacks the table, whatever happens to the row.
    db_->exec(kCreateMessagesTable);
    // IMMEDIATE takes the write lock at once. If anything below throws, the destructor rolls the
    // row back, but the table stays.
    SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(
        *db_,
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, from);
    insert.bind(2, body);
    insert.bind(3, created_at);
    insert.bind(4, ttl_seconds);
    insert.exec();
    const std::int64_t id = db_->getLastInsertRowid();
    // Runs with the write lock held and the row not yet visible to others; throwing here cancels
    // the message. An empty function would throw too.
    before_commit();
    txn.commit();
    return id;
  });
}

bool Spool::has_messages_table() {
  // Only a yes is remembered, since another process may create the table later.
  if (!has_table_)
    has_table_ = guarded("cannot read", [&] { return db_->tableExists("messages"); });
  return has_table_;
}

bool Spool::has_pending() {
  if (!has_messages_table()) return false;
  return guarded("cannot read", [&] {
    // Counts expired messages as pending too, unlike count_pending.
    SQLite::Statement query(*db_, "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0)");
    return query.executeStep() && query.getColumn(0).getInt() != 0;
  });
}

std::int64_t Spool::count_pending(std::int64_t now) {
  if (!has_messages_table()) return 0;
  return guarded("cannot read", [&] {
    // A message created at 100 with a ttl of 60 still counts at 160 and no longer at 161; a ttl of
    // 0 never expires.
    SQLite::Statement query(
        *db_,
        fmt::format("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND NOT ({})", kExpired));
    query.bind(1, now);
    return query.executeStep() ? query.getColumn(0).getInt64() : std::int64_t{0};
  });
}

void Spool::begin_write() {
  guarded("cannot lock", [&] {
    txn_ = std::make_unique<SQLite::Transaction>(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  });
}

void Spool::commit() {
  guarded("cannot commit", [&] {
    // Needs an earlier begin_write. If the commit throws, txn_ stays set.
    txn_->commit();
    txn_.reset();
  });
}

int Spool::expire(std::int64_t now) {
  return guarded("cannot expire messages", [&] {
    // Returns how many messages were marked.
    SQLite::Statement update(
        *db_,
        fmt::format("UPDATE messages SET delivered = 2 WHERE delivered = 0 AND {}", kExpired));
    update.bind(1, now);
    return update.exec();
  });
}

std::vector<SpoolRow> Spool::pending(std::size_t limit) {
  return guarded("cannot read", [&] {
    // Oldest first, and ttl is not looked at, so expire has to run before this.
    SQLite::Statement query(*db_,
                            "SELECT id, from_id, body, created_at FROM messages "
                            "WHERE delivered = 0 ORDER BY id LIMIT ?1");
    query.bind(1, static_cast<std::int64_t>(limit));
    std::vector<SpoolRow> rows;
    while (query.executeStep()) {
      rows.push_back(SpoolRow{query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                              query.getColumn(2).getString(), query.getColumn(3).getInt64()});
    }
    return rows;
  });
}

void Spool::mark_delivered(const std::vector<std::int64_t>& ids) {
  guarded("cannot mark messages delivered", [&] {
    // The delivered = 0 condition keeps expired rows expired and makes repeated or unknown ids
    // harmless.
    SQLite::Statement update(*db_,
                             "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0");
    for (const std::int64_t id : ids) {
      update.bind(1, id);
      update.exec();
      // SQLite accepts no new binding until the statement is reset.
      update.reset();
    }
  });
}

}  // namespace kiv
