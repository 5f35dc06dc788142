#pragma once
// The settled mark: an id at or below which every row of a spool has settled (handed over, or
// expired by kiv), so that readers of what waits start above it instead of stepping over each
// expired row the retention keeps at delivered = 0 until the purge.
//
// Only kiv keeps it. Another writer may queue a row below it again, insert one with a low id or
// change kiv's record of what expired, and know nothing of the mark. So each write of kiv's that
// keeps the mark stores beside it, in the same transaction, the change counter the file will
// carry once that transaction has committed (spool_header.h). A reader that finds the file at
// that counter knows nobody has committed since; at any other counter, or without a
// rollback-journal counter, it reads every waiting row, and kiv's next write finds the mark anew.
// A writer killed mid-way leaves a journal whose rollback restores the mark and the counter
// together.
#include <cstdint>
#include <optional>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace kiv {

struct SettledMark {
  std::int64_t through = 0;   // every row with an id at or below it had settled
  std::uint32_t counter = 0;  // the file's change counter while that holds
};

// The counter once one more write has committed; SQLite's wraps at 32 bits.
constexpr std::uint32_t counter_after_commit(std::uint32_t counter) { return counter + 1; }

// The id readers may start above: the stored mark's while the file is still at the counter it
// was kept at (`counter_now` nullopt: the header has no counter to go by), else none.
std::optional<std::int64_t> trusted_through(const std::optional<SettledMark>& stored,
                                            std::optional<std::uint32_t> counter_now);

// Where a write looks for the oldest row still waiting: above the mark it began with, or below
// the lowest row it queued itself when that lies at or below the mark (a table made without
// AUTOINCREMENT gives a removed row's id again). nullopt: from the first row.
std::optional<std::int64_t> search_above(std::optional<std::int64_t> began_with,
                                         std::optional<std::int64_t> lowest_queued);

// The mark a write leaves: just below the oldest row still waiting above `search_above`, or, with
// none waiting, at the highest id the table holds (`last_id`) or where it was.
std::int64_t through_after(std::optional<std::int64_t> search_above,
                           std::optional<std::int64_t> oldest_waiting,
                           std::optional<std::int64_t> last_id);

// The stored mark, picked out of kiv_spool_state's rows as a reader goes through them all.
class StoredSettledMark {
 public:
  // Takes the row when it is one of the mark's; others are left to the caller.
  bool take(std::string_view name, std::int64_t value);
  // nullopt when the rows taken hold no whole mark.
  std::optional<SettledMark> mark() const;

 private:
  std::optional<std::int64_t> through_;
  std::optional<std::int64_t> counter_;
};

// The stored mark; nullopt when there is none. kiv_spool_state must exist.
std::optional<SettledMark> read_settled_mark(SQLite::Database& db);
// Stores it, inside the caller's write transaction. kiv_spool_state must exist.
void store_settled_mark(SQLite::Database& db, const SettledMark& mark);
// Removes a stored mark, inside the caller's write transaction. kiv_spool_state must exist.
void forget_settled_mark(SQLite::Database& db);

}  // namespace kiv
