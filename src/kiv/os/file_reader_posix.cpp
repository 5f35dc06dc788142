/*
 * Opens a regular file without following a link at its path, then reads it by position.
 * open_no_follow() takes type, size and owner from the open descriptor, which the reader owns
 * until its destructor closes it. Reads pass their own offset, so they share no file position.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kiv/os/file_reader.h"
#include "kiv/os/posix_support.h"

namespace kiv::os {

std::optional<FileReader> FileReader::open_no_follow(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted under one of our names cannot hold kiv at open().
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asked of the descriptor, not the path, so the answers belong to the file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileReader(fd, static_cast<std::uint64_t>(st.st_size),
                    st.st_uid == posix::effective_uid());
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      size_(other.size_),
      owned_by_user_(other.owned_by_user_) {}

FileReader::~FileReader() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

std::optional<std::string> FileReader::read_at(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(static_cast<int>(handle_), bytes.data() + got, length - got,
                              static_cast<off_t>(offset + got));
    // End of file: 8 bytes asked at offset 6 of a 10-byte file give 4.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace kiv::os
