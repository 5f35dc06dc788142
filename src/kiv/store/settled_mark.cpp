#include "kiv/store/settled_mark.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

namespace kiv {
namespace {

// Names in kiv_spool_state. Not the name an earlier kiv gave a mark it kept without the counter:
// such a kiv must not take this one for its own.
constexpr const char* kThrough = "settled_mark";
constexpr const char* kCounter = "settled_mark_counter";

}  // namespace

std::optional<std::int64_t> trusted_through(const std::optional<SettledMark>& stored,
                                            std::optional<std::uint32_t> counter_now) {
  if (!stored || !counter_now || stored->counter != *counter_now) return std::nullopt;
  return stored->through;
}

std::optional<std::int64_t> search_above(std::optional<std::int64_t> began_with,
                                         std::optional<std::int64_t> lowest_queued) {
  if (began_with && lowest_queued && *lowest_queued <= *began_with) return *lowest_queued - 1;
  return began_with;
}

std::int64_t through_after(std::optional<std::int64_t> search_above,
                           std::optional<std::int64_t> oldest_waiting,
                           std::optional<std::int64_t> last_id) {
  if (oldest_waiting) return *oldest_waiting - 1;
  // Rows purged from the top leave the mark where it was: nothing came below it since.
  if (last_id && search_above) return std::max(*last_id, *search_above);
  return last_id.value_or(search_above.value_or(0));
}

bool StoredSettledMark::take(std::string_view name, std::int64_t value) {
  if (name == kThrough) {
    through_ = value;
  } else if (name == kCounter) {
    counter_ = value;
  } else {
    return false;
  }
  return true;
}

std::optional<SettledMark> StoredSettledMark::mark() const {
  if (!through_ || !counter_ || *counter_ < 0 || *counter_ > UINT32_MAX) return std::nullopt;
  return SettledMark{*through_, static_cast<std::uint32_t>(*counter_)};
}

std::optional<SettledMark> read_settled_mark(SQLite::Database& db) {
  // One plain statement run twice costs less to prepare than any that reads both rows at once.
  SQLite::Statement query(db, "SELECT value FROM kiv_spool_state WHERE name = ?1");
  StoredSettledMark stored;
  for (const char* name : {kThrough, kCounter}) {
    query.reset();
    query.bind(1, name);
    if (query.executeStep()) stored.take(name, query.getColumn(0).getInt64());
  }
  return stored.mark();
}

void store_settled_mark(SQLite::Database& db, const SettledMark& mark) {
  // Updated in place, so each row keeps its rowid: INSERT OR REPLACE would give it a new one and
  // so rewrite the name index's page too with every write. A simple statement run twice costs
  // less to prepare than an upsert.
  SQLite::Statement update(db, "UPDATE kiv_spool_state SET value = ?2 WHERE name = ?1");
  const auto store = [&](const char* name, std::int64_t value) {
    update.reset();
    update.bind(1, name);
    update.bind(2, value);
    if (update.exec() > 0) return;
    SQLite::Statement insert(db, "INSERT INTO kiv_spool_state (name, value) VALUES (?1, ?2)");
    insert.bind(1, name);
    insert.bind(2, value);
    insert.exec();
  };
  store(kThrough, mark.through);
  store(kCounter, static_cast<std::int64_t>(mark.counter));
}

void forget_settled_mark(SQLite::Database& db) {
  SQLite::Statement forget(db, "DELETE FROM kiv_spool_state WHERE name IN (?1, ?2)");
  forget.bind(1, kThrough);
  forget.bind(2, kCounter);
  forget.exec();
}

}  // namespace kiv
