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

std::optional<SettledMark> read_settled_mark(SQLite::Database& db) {
  // One plain statement run twice costs less to prepare than any that reads both rows at once.
  SQLite::Statement query(db, "SELECT value FROM kiv_spool_state WHERE name = ?1");
  const auto value_of = [&](const char* name) -> std::optional<std::int64_t> {
    query.reset();
    query.bind(1, name);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getInt64();
  };
  const std::optional<std::int64_t> through = value_of(kThrough);
  const std::optional<std::int64_t> counter = value_of(kCounter);
  if (!through || !counter || *counter < 0 || *counter > UINT32_MAX) return std::nullopt;
  return SettledMark{*through, static_cast<std::uint32_t>(*counter)};
}

void store_settled_mark(SQLite::Database& db, const SettledMark& mark) {
  SQLite::Statement store(
      db, "INSERT OR REPLACE INTO kiv_spool_state (name, value) VALUES (?1, ?2), (?3, ?4)");
  store.bind(1, kThrough);
  store.bind(2, mark.through);
  store.bind(3, kCounter);
  store.bind(4, static_cast<std::int64_t>(mark.counter));
  store.exec();
}

void forget_settled_mark(SQLite::Database& db) {
  SQLite::Statement forget(db, "DELETE FROM kiv_spool_state WHERE name IN (?1, ?2)");
  forget.bind(1, kThrough);
  forget.bind(2, kCounter);
  forget.exec();
}

}  // namespace kiv
