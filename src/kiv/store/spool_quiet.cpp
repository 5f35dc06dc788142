#include "kiv/store/spool_quiet.h"

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <system_error>

#include "kiv/os/file_stamp.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/spool_header.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Put together by hand, as the note's text is: formatting is a good part of an idle check's work.
fs::path note_path(const fs::path& spool) {
  fs::path name = ".";
  name += spool.filename();
  name += ".quiet";
  fs::path note = spool;
  note.replace_filename(name);
  return note;
}

}  // namespace

bool spool_has_journal(const fs::path& spool) {
  std::error_code error;
  for (const char* suffix : {"-journal", "-wal"}) {
    fs::path companion = spool;
    companion += suffix;
    // Anything but a plain "not there", errors included, counts as there.
    if (fs::symlink_status(companion, error).type() != fs::file_type::not_found) return true;
  }
  return false;
}

namespace {

std::string note_text(const SpoolStamp& stamp) {
  return "quiet " + std::to_string(stamp.counter) + " " + std::to_string(stamp.size) + " " +
         std::to_string(stamp.modified) + "\n";
}

}  // namespace

std::optional<SpoolStamp> stamp_from_header(std::string_view header, const fs::path& spool) {
  const auto counter = change_counter_of(header);
  if (!counter) return std::nullopt;
  // One look gives both the size and the time.
  const os::FileStamp file = os::file_stamp(spool);
  if (file.missing != 0) return std::nullopt;
  return SpoolStamp{*counter, file.size, file.written_ns};
}

bool spool_known_quiet(const fs::path& spool) {
  try {
    const auto note = os::read_file_no_follow(note_path(spool), 128);
    if (!note || !note->owned_by_user) return false;
    const auto header = os::read_file_no_follow(spool, kSpoolHeaderBytes);
    if (!header || !header->owned_by_user) return false;
    const auto stamp = stamp_from_header(header->bytes, spool);
    // After the stamp: a journal that appears later belongs to a commit the stamp did not see,
    // which changes the counter before it ends.
    // A write-ahead log keeps commits where the counter does not show them.
    if (!stamp || spool_has_journal(spool)) return false;
    return note->bytes == note_text(*stamp);
  } catch (const std::exception&) {
    return false;
  }
}

void note_spool_quiet(const fs::path& spool, const SpoolStamp& stamp) {
  const fs::path note = note_path(spool);
  fs::path fresh = note;
  fresh += fmt::format(".{}", os::current_pid());
  try {
    os::create_private_file(fresh);
    {
      std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
      out << note_text(stamp);
      if (!out.flush()) throw std::runtime_error("cannot write");
    }
    // Whole or not at all: a reader never sees half a note.
    os::replace_file(fresh, note);
  } catch (const std::exception&) {
    try_remove(fresh);
  }
}

}  // namespace kiv
