#pragma once
// Whole-file reads and the atomic rewrite every file of ours goes through.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Paths are UTF-8 text inside kiv; these convert at the edge, the same on every platform.
std::filesystem::path utf8_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

// The file's bytes, or nullopt when it does not exist or cannot be read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);
// The bytes of one of kiv's own files (info.json, the session cache, an inbox file): nullopt when
// it is missing or unreadable, a symbolic link or no regular file, or when another user owns
// it, since what another user could have written there is never trusted.
// At most `max_bytes` are read.
std::optional<std::string> read_own_file(const std::filesystem::path& path,
                                         std::size_t max_bytes = SIZE_MAX);
// The file's bytes; nullopt only when it does not exist. Any other failure throws kiv::Error.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// Who may use a file that write_file_atomic writes: kiv's own files are its user's alone; a file
// of the user's (the host's settings) keeps the mode and owner it had.
struct FileAccess {
  std::filesystem::perms mode =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  std::filesystem::path owner_like;  // take the owner and group of this path; empty: kiv's user
};

// Writes a temp file beside `path` and renames it over `path`, so readers see the old bytes or
// the new ones, never a mix. The temp file is private until its bytes are complete, then gets
// `access`. Throws kiv::Error (nothing changed at `path`) on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const FileAccess& access = {});

// True when something exists at `path` (symbolic links followed); errors count as absent.
bool path_exists(const std::filesystem::path& path);

// Renames a file or directory within its file system. Throws kiv::Error naming both paths.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; an absent one is no error. Throws kiv::Error on failure, and for a directory.
void remove_if_present(const std::filesystem::path& path);

}  // namespace kiv
