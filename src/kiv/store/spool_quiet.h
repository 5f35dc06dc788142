#pragma once
// The quiet note: "nothing waited in this spool when its change counter was C", kept beside the
// spool so that an idle hook-check can answer without opening SQLite (which costs more than the
// rest of the check together).
//
// It stays exact whoever writes the spool: in rollback-journal mode SQLite raises the counter in
// the database header (bytes 24-27) with every commit, so any row queued since makes the note
// stale. The note also names the file's size and modification time, so another file put in its
// place is not taken for it. Anything unusual (a journal beside the spool, WAL mode, a header
// that is not SQLite's) means the note is not trusted and the spool is opened as always.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv {

// What identifies the spool file's content: its header's change counter, size and mtime.
struct SpoolStamp {
  std::uint32_t counter = 0;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
  bool operator==(const SpoolStamp&) const = default;
};

// The stamp from the first 100 bytes of the file (its header) and the file's facts; nullopt when
// the header is not a rollback-journal SQLite header.
std::optional<SpoolStamp> stamp_from_header(std::string_view header,
                                            const std::filesystem::path& spool);

// True when the note says nothing waits in the spool as it is now. Reads the header itself and
// never opens SQLite; any doubt is false.
bool spool_known_quiet(const std::filesystem::path& spool);

// True while a journal or a write-ahead log lies beside the spool: a writer is at work (its
// commit removes the journal), or one crashed.
bool spool_has_journal(const std::filesystem::path& spool);

// Records that nothing waited at `stamp`. The caller took the stamp while SQLite held the file's
// shared lock, so no commit came between the look and the stamp. Best effort: a note that cannot
// be written only costs the next check its shortcut.
void note_spool_quiet(const std::filesystem::path& spool, const SpoolStamp& stamp);

}  // namespace kiv
