#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kiv/os/dir_files.h"

namespace kiv::os {

// getdents64 over one descriptor: opendir() would add a look at the directory and a 32 KiB
// buffer, and std::filesystem's iterator two fcntl calls on top.
std::vector<std::filesystem::path> regular_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return files;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      dirent64 entry{};
      std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
      const char* name = buffer + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      bool regular = entry.d_type == DT_REG;
      if (entry.d_type == DT_UNKNOWN) {
        struct stat facts {};
        regular = ::fstatat(fd, name, &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(facts.st_mode);
      }
      if (regular) files.push_back(dir / name);
    }
  }
  ::close(fd);
  return files;
}

}  // namespace kiv::os
