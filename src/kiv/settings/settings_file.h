#pragma once
// The host's settings file as a user keeps it: perhaps a symbolic link into a dotfiles
// repository, perhaps readable by its owner only because it holds secrets, perhaps in another
// user's home that root is setting up. kiv rewrites the file the link points at, with the mode
// and owner it had, and keeps the first backup it ever made.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct SettingsFile {
  std::filesystem::path named;       // the path the user gave (or the default)
  std::filesystem::path target;      // the file itself, after following symbolic links
  std::optional<std::string> bytes;  // nullopt: there is no file yet
};

// Throws kiv::Error when the file exists but cannot be read, when its links go round, when it
// is no regular file (a FIFO would hold kiv forever), or when it has other hard links, which a
// rewrite by rename would split from it.
SettingsFile read_settings_file(const std::filesystem::path& named);

// <named>.bak
std::filesystem::path settings_backup(const SettingsFile& file);

// Replaces the target's contents with `bytes` (a temp file beside it, renamed over it) keeping
// its mode and owner; a new file takes the owner of its directory. The old bytes are first
// copied to the backup, alike, unless a backup is there already. Returns the backup's path when
// this call wrote it. Throws kiv::Error.
std::optional<std::filesystem::path> write_settings_file(const SettingsFile& file,
                                                         std::string_view bytes);

// Removes the target: kiv made the file, and nothing but its own hooks was ever in it.
void remove_settings_file(const SettingsFile& file);

}  // namespace kiv
