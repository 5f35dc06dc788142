#include "kiv/settings/settings_file.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;

fs::path followed(const fs::path& named) {
  fs::path path = named;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec)
      throw failure(fmt::format("cannot read the link {}: {}", path_text(path), ec.message()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  throw refused(fmt::format("{}: too many levels of symbolic links", path_text(named)));
}

// Writes a new file at `path` (never following a link there) holding `bytes` with `mode`, by way
// of a temp file that is private until it is complete.
void write_with_mode(const fs::path& path, std::string_view bytes, fs::perms mode) {
  static std::atomic<unsigned> counter{0};
  const fs::path temp =
      path.parent_path() / utf8_path(fmt::format(".{}.tmp-{}-{}", path_text(path.filename()),
                                                 os::current_pid(), counter.fetch_add(1)));
  try {
    os::write_file_synced(temp, "");
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write);
    os::write_file_synced(temp, bytes);
    fs::permissions(temp, mode);
    os::replace_file(temp, path);
  } catch (const std::system_error& e) {  // filesystem_error too
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw failure(e.what());
  }
}

}  // namespace

SettingsFile read_settings_file(const fs::path& named) {
  SettingsFile file;
  file.named = named;
  file.target = followed(named);
  file.bytes = read_file_if_present(file.target);
  if (file.bytes) {
    std::error_code ec;
    const fs::file_status status = fs::status(file.target, ec);
    if (ec) throw failure(fmt::format("cannot read {}: {}", path_text(file.target), ec.message()));
    file.mode = status.permissions() & fs::perms::mask;
  }
  return file;
}

fs::path settings_backup(const SettingsFile& file) {
  fs::path backup = file.named;
  backup += ".bak";
  return backup;
}

std::optional<fs::path> write_settings_file(const SettingsFile& file, std::string_view bytes) {
  std::optional<fs::path> written_backup;
  if (file.bytes) {
    const fs::path backup = settings_backup(file);
    std::error_code ec;
    // Anything there, even a dangling link, is an earlier backup: the first one is the one that
    // holds the settings as they were before kiv.
    if (!fs::exists(fs::symlink_status(backup, ec))) {
      write_with_mode(backup, *file.bytes, file.mode);
      written_backup = backup;
    }
  } else if (file.target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.target.parent_path(), ec);
    if (ec) {
      throw failure(
          fmt::format("cannot create {}: {}", path_text(file.target.parent_path()), ec.message()));
    }
  }
  write_with_mode(file.target, bytes, file.mode);
  return written_backup;
}

}  // namespace kiv
