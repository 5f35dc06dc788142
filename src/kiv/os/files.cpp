#include "kiv/os/files.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/os/os.h"

namespace kiv {

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Big reads go straight to the file, not byte by byte through the buffer: a kivery of many
  // agents has a session cache of hundreds of KiB that every hook run reads.
  std::string bytes;
  std::error_code size_error;
  if (const auto size = std::filesystem::file_size(path, size_error); !size_error)
    bytes.reserve(size);
  char chunk[64 * 1024];
  try {
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A read error (a directory, say) leaves the stream bad, not just at its end.
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = os::read_file_no_follow(path, max_bytes);
  if (!file || !file->owned_by_user) return std::nullopt;
  return std::move(file->bytes);
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
  auto bytes = try_read_file(path);
  if (!bytes) throw failure(fmt::format("cannot read {}", path_text(path)));
  return bytes;
}

namespace {

// Gives `path` the permission bits `like` has (on Windows: its read-only attribute).
void copy_mode(const std::filesystem::path& like, const std::filesystem::path& path) {
  std::filesystem::permissions(
      path, std::filesystem::status(like).permissions() & std::filesystem::perms::mask);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const FileAccess& access) {
  static std::atomic<unsigned> counter{0};
  // A leading dot keeps the temp file out of every listing that looks for agent names.
  const auto temp =
      path.parent_path() / utf8_path(fmt::format(".{}.tmp-{}-{}", path_text(path.filename()),
                                                 os::current_pid(), counter.fetch_add(1)));
  try {
    os::write_file_synced(temp, bytes);
    if (!access.owner_like.empty()) os::copy_owner(access.owner_like, temp);
    if (!access.mode_like.empty()) copy_mode(access.mode_like, temp);
    os::replace_file(temp, path);
  } catch (const std::system_error& e) {
    try_remove(temp);
    throw failure(e.what());
  }
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void remove_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory under a marker's name is not ours to take away (remove() would, when empty).
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    throw failure(fmt::format("cannot remove {}: it is a directory", path_text(path)));
  }
  std::filesystem::remove(path, ec);
  if (ec) throw failure(fmt::format("cannot remove {}: {}", path_text(path), ec.message()));
}

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  const Moved moved = try_rename(from, to);
  if (!moved.done) {
    throw failure(
        fmt::format("cannot move {} to {}: {}", path_text(from), path_text(to), moved.why));
  }
}

Moved try_rename(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  Moved moved;
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  moved.done = !ec;
  if (ec) {
    moved.why = ec.message();
    // Asked of the file system, not of the code: MinGW reports Windows' own "not found" codes,
    // which compare equal to no portable one.
    std::error_code ignored;
    moved.gone = std::filesystem::symlink_status(from, ignored).type() ==
                 std::filesystem::file_type::not_found;
  }
  return moved;
}

void make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw failure(fmt::format("cannot create {}: {}", path_text(dir), ec.message()));
}

void make_private_dir(const std::filesystem::path& dir) {
  std::string why;
  try {
    if (os::create_private_dir(dir)) return;
    // Something was there: a directory (never a link to one) will do.
    if (os::inspect_path(dir, /*follow_link=*/false).is_directory) return;
    why = std::make_error_code(std::errc::file_exists).message();
  } catch (const std::system_error& e) {
    why = e.code().message();
  }
  throw failure(fmt::format("cannot create {}: {}", path_text(dir), why));
}

bool try_make_private_dir(const std::filesystem::path& dir) noexcept {
  try {
    make_private_dir(dir);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void try_remove(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) throw failure(fmt::format("cannot remove {}: {}", path_text(dir), ec.message()));
}

void try_remove_tree(const std::filesystem::path& dir) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace kiv
