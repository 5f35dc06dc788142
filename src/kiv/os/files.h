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
  std::filesystem::path mode_like;   // take the permissions of this file; empty: the user's alone
  std::filesystem::path owner_like;  // take the owner and group of this path; empty: kiv's user
};

// Writes a temp file beside `path` and renames it over `path`, so readers see the old bytes or
// the new ones, never a mix. The temp file is private until its bytes are complete, then gets
// `access`. Throws kiv::Error (nothing changed at `path`) on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const FileAccess& access = {});

// True when something exists at `path` (symbolic links followed); errors count as absent.
bool path_exists(const std::filesystem::path& path);

// --- Every other change kiv makes to the file system goes through these. Those that throw
// throw kiv::Error naming the path and the system's reason; the try_ ones never throw, for what
// kiv can do without.

// Makes `dir` and its missing parents as any program makes them (the umask decides their
// modes): for the user's own directories above kiv's data.
void make_directories(const std::filesystem::path& dir);
// Makes `dir` a directory only its owner may use (its parent must exist) unless a directory is
// there already.
void make_private_dir(const std::filesystem::path& dir);
// The same for a directory that only saves work: false when it is not there afterwards.
bool try_make_private_dir(const std::filesystem::path& dir) noexcept;

// Renames a file or directory within its file system. Throws kiv::Error naming both paths.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// How a rename that another process may race ended.
struct Moved {
  bool done = false;
  bool gone = false;  // `from` was not there: another process took it first
  std::string why;    // the system's reason when it failed
};
Moved try_rename(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Removes a file; an absent one is no error. Throws kiv::Error on failure, and for a directory.
void remove_if_present(const std::filesystem::path& path);
// Removes a file or an empty directory, if it can; whatever is left stays.
void try_remove(const std::filesystem::path& path) noexcept;
// Removes the directory at `dir` and all it holds (a link inside is removed, never followed);
// an absent one is no error. For kiv's own directories only: the caller has checked whose it is.
void remove_tree(const std::filesystem::path& dir);
// The same, leaving what it cannot remove.
void try_remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace kiv
