#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kiv/os/file_stamp.h"

namespace kiv::os {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(int result, const struct stat& st) {
  FileStamp stamp;
  if (result != 0) {
    stamp.missing = errno != 0 ? errno : ENOENT;
    return stamp;
  }
  stamp.identity = static_cast<std::uint64_t>(st.st_ino) ^
                   (static_cast<std::uint64_t>(st.st_dev) << 40U);  // inodes rarely reach 2^40
  stamp.kind = st.st_mode;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.written_ns = nanoseconds(st.st_mtim);
  stamp.changed_ns = nanoseconds(st.st_ctim);
  return stamp;
}

}  // namespace

std::vector<FileStamp> file_stamps(const std::filesystem::path& dir,
                                   const std::vector<std::string>& children,
                                   std::string_view leaf) {
  std::vector<FileStamp> stamps(children.size());
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    const int reason = errno != 0 ? errno : ENOENT;
    for (FileStamp& stamp : stamps) stamp.missing = reason;
    return stamps;
  }
  std::string relative;
  for (std::size_t i = 0; i < children.size(); ++i) {
    relative.assign(children[i]).append("/").append(leaf);
    struct stat st {};
    const int result = ::fstatat(dir_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    stamps[i] = stamp_of(result, st);
  }
  ::close(dir_fd);
  return stamps;
}

}  // namespace kiv::os
