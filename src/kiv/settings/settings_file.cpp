/*
 * Reads a settings file into a record and later writes from that record. The record keeps both the
 * path as named and the file its links lead to: contents are read from and written to the target,
 * while the backup sits beside the name. Whether the record holds bytes decides if a write backs
 * up and replaces, or creates a new file.
 */
#include "kiv/settings/settings_file.h"

#include <fmt/format.h>

#include <system_error>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;

// Follows links one at a time, so a chain of 40 resolves, while a 41st link or a cycle is refused.
// A dangling link yields its missing target, which a write can then create.
fs::path followed(const fs::path& named) {
  fs::path path = named;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec)
      throw failure(fmt::format("cannot read the link {}: {}", path_text(path), ec.message()));
    // A relative link counts from the directory that holds it: /a/b/s pointing to ../t becomes
    // /a/b/../t.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  throw refused(fmt::format("{}: too many levels of symbolic links", path_text(named)));
}

std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return "a directory";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return "no regular file";
  }
}

}  // namespace

SettingsFile read_settings_file(const fs::path& named) {
  SettingsFile file;
  file.named = named;
  file.target = followed(named);
  std::error_code ec;
  const fs::file_status status = fs::status(file.target, ec);
  // Checked before `ec`, since a missing file can set that too; `bytes` stays unset to mark a new
  // file.
  if (status.type() == fs::file_type::not_found) return file;
  if (ec) throw failure(fmt::format("cannot read {}: {}", path_text(file.target), ec.message()));
  // Looked at before opening: opening a FIFO for reading waits for a writer.
  if (status.type() != fs::file_type::regular) {
    throw refused(
        fmt::format("{} is {}, not a settings file kiv can edit; put a regular file "
                    "there or name one with --settings",
                    path_text(file.target), kind_of(status.type())));
  }
  if (const auto links = fs::hard_link_count(file.target, ec); !ec && links > 1) {
    throw refused(fmt::format(
        "{} has {} hard links, and kiv replaces the file whole, which would split them; make the "
        "other names symbolic links to it, or add kiv's hooks by hand (--dry-run prints them)",
        path_text(file.target), links));
  }
  file.bytes = read_file_if_present(file.target);
  return file;
}

fs::path settings_backup(const SettingsFile& file) {
  fs::path backup = file.named;
  backup += ".bak";
  return backup;
}

std::optional<fs::path> write_settings_file(const SettingsFile& file, std::string_view bytes) {
  std::optional<fs::path> written_backup;
  // A new file is the user's alone, as kiv's own files are.
  FileAccess access;
  if (file.bytes) {
    access = {file.target, file.target};
    const fs::path backup = settings_backup(file);
    std::error_code ec;
    // Anything there, even a dangling link, is an earlier backup: the first one is the one that
    // holds the settings as they were before kiv.
    if (!fs::exists(fs::symlink_status(backup, ec))) {
      // Saves the bytes read earlier, before the target is replaced below.
      write_file_atomic(backup, *file.bytes, access);
      written_backup = backup;
    }
  } else {
    // A bare file name has no parent path, so the current directory stands in.
    const fs::path dir = file.target.has_parent_path() ? file.target.parent_path() : ".";
    make_directories(dir);
    access.owner_like = dir;
  }
  write_file_atomic(file.target, bytes, access);
  return written_backup;
}

// Removes the resolved target, so a symbolic link at the named path stays.
void remove_settings_file(const SettingsFile& file) { remove_if_present(file.target); }

}  // namespace kiv
