// File descriptors. SIGPIPE is blocked on the writing thread around each write and a SIGPIPE
// that write raised is consumed before the old mask returns: EPIPE then comes back as an error
// whatever the process's disposition for SIGPIPE, and no process-wide setting is changed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "testkit/platform/native_file.h"

namespace testkit::detail {
namespace {

// A write cut short by a vanished reader raises SIGPIPE whether it returns EPIPE or the partial
// count it managed first, so the check follows every write.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_mask_);
    was_pending_ = sigpipe_pending();
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // One pending before the write belongs to someone else and stays for the old mask.
    if (!was_pending_ && sigpipe_pending()) {
      const timespec no_wait{};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  static bool sigpipe_pending() noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t sigpipe_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

int closed_file_code() noexcept { return EBADF; }

NativeFile NativeFile::open(const std::filesystem::path& path, Mode mode) {
  const int flags =
      mode == Mode::kRead ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  for (;;) {
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) return NativeFile(fd);
    if (errno != EINTR) {
      const int err = errno;
      throw OsError::from_code(err, "opening " + path.string());
    }
  }
}

std::size_t NativeFile::write_some(std::string_view bytes, const std::string& context) {
  for (;;) {
    ssize_t n = 0;
    int err = 0;
    {
      const SigpipeBlock block;
      n = ::write(fd_of(handle_), bytes.data(), bytes.size());
      err = errno;
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (err != EINTR) throw OsError::from_code(err, context);
  }
}

std::size_t NativeFile::read_some(std::span<char> buffer, const std::string& context) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err != EINTR) throw OsError::from_code(err, context);
  }
}

void NativeFile::close(const std::string& context) {
  if (!is_open()) return;
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
  if (::close(fd_of(release())) < 0 && errno != EINTR) {
    const int err = errno;
    throw OsError::from_code(err, context);
  }
}

void NativeFile::close_quietly() noexcept {
  if (is_open()) ::close(fd_of(release()));
}

}  // namespace testkit::detail
