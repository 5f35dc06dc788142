#pragma once
// The agent's spool: an SQLite file of queued messages. kiv only ever appends rows (deliver) and
// moves `delivered` from 0 to 1 (handed over) or 2 (expired); rows are never deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
class Transaction;
}  // namespace SQLite

namespace kiv {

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

inline constexpr int kBusyTimeoutMs = 5000;

struct SpoolRow {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
};

// Every failure is thrown as kiv::Error (kFailure) naming the file. A spool that cannot be read
// is never written: kiv opens it without the create flag and only writes after reading the rows
// it changes.
class Spool {
 public:
  // nullopt when there is no spool file. Never creates one.
  static std::optional<Spool> open_existing(const std::filesystem::path& path);
  static std::optional<Spool> open_read_only(const std::filesystem::path& path);
  // Creates the file and the table when absent.
  static Spool open_or_create(const std::filesystem::path& path);

  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  // Queues one row in its own write transaction; `before_commit` runs inside it, so a marker it
  // raises is up before the row becomes visible. Returns the row id.
  std::int64_t enqueue(const std::string& from, const std::string& body, std::int64_t created_at,
                       std::int64_t ttl_seconds, const std::function<void()>& before_commit);

  // False while the file holds no `messages` table: a deliver has made the file and not yet the
  // table (or another program left an empty database). Such a spool holds nothing yet.
  bool has_messages_table();
  // Any row still at delivered = 0, expired or not. Takes no write lock.
  bool has_pending();
  // Rows at delivered = 0 that have not expired at `now`.
  std::int64_t count_pending(std::int64_t now);

  // BEGIN IMMEDIATE: the rest of the calls below run under the write lock until commit() or
  // destruction (which rolls back).
  void begin_write();
  void commit();
  // Marks rows expired at `now` with delivered = 2; returns how many.
  int expire(std::int64_t now);
  // Up to `limit` rows at delivered = 0, oldest first.
  std::vector<SpoolRow> pending(std::size_t limit);
  // Sets delivered = 1 on these rows (those still at 0).
  void mark_delivered(const std::vector<std::int64_t>& ids);

 private:
  Spool(std::filesystem::path path, int flags);
  template <typename Fn>
  auto guarded(const char* action, Fn&& fn);

  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Transaction> txn_;
  bool has_table_ = false;  // once seen, the table stays: kiv never drops it
};

}  // namespace kiv
