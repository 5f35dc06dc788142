#pragma once
// The spool file's header (its first 100 bytes) as SQLite keeps it, and the change counter in it.
// In rollback-journal mode SQLite raises the counter (bytes 24-27) exactly once with every
// committed write transaction, whoever the writer is; the quiet note and the settled mark rest on
// that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace kiv {

inline constexpr std::size_t kSpoolHeaderBytes = 100;

// The change counter of a rollback-journal SQLite header; nullopt for anything else (WAL mode,
// where commits leave the counter alone, a counter an old SQLite left stale, not SQLite at all).
// Inline: the idle hook-check reads it before anything else of kiv's runs.
inline std::optional<std::uint32_t> change_counter_of(std::string_view header) {
  const auto big_endian = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(header[at + i]);
    return value;
  };
  constexpr std::string_view kMagic("SQLite format 3\0", 16);
  if (header.size() < kSpoolHeaderBytes || header.substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  // Read and write versions 1: rollback journal. 2 would be WAL, where commits skip the counter.
  if (header[18] != 1 || header[19] != 1) return std::nullopt;
  const std::uint32_t counter = big_endian(24);
  // The counter is current only when the version-valid-for number matches it.
  if (big_endian(92) != counter) return std::nullopt;
  return counter;
}

// The header of the open connection's main file, read through SQLite's own file handle: opening
// the file once more and closing it would drop the locks SQLite holds on it (POSIX locks belong to
// the process, not the descriptor). Read under a lock SQLite holds, it is the header of what that
// connection reads. nullopt when it cannot be read.
std::optional<std::string> read_spool_header(sqlite3* db);

}  // namespace kiv
