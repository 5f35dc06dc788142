/*
 * Builds a stamp from a single lstat(), so a link is stamped as itself and the file is never
 * opened.
 */
#include <sys/stat.h>

#include <cerrno>

#include "kiv/os/file_stamp.h"

namespace kiv::os {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  FileStamp stamp;
  if (::lstat(path.c_str(), &st) != 0) {
    // Zero would mean that something is there, so a failure always stores a nonzero code.
    stamp.missing = errno != 0 ? errno : ENOENT;
    return stamp;
  }
  // Inode 5 on device 1 gives 2^40 + 5.
  stamp.identity = static_cast<std::uint64_t>(st.st_ino) ^
                   (static_cast<std::uint64_t>(st.st_dev) << 40U);  // inodes rarely reach 2^40
  stamp.kind = st.st_mode;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.written_ns = nanoseconds(st.st_mtim);
  stamp.changed_ns = nanoseconds(st.st_ctim);
  return stamp;
}

}  // namespace kiv::os
