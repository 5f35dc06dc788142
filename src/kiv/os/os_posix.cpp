// POSIX side of the platform seam (Linux first; nothing here is needed elsewhere in kiv).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kiv/os/os.h"

namespace kiv::os {
namespace {

[[noreturn]] void throw_errno(const std::string& context) {
  throw std::system_error(errno, std::generic_category(), context);
}

// Closes the descriptor on every path; close errors surface only through close_checked().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void close_checked(const std::string& context) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(context);
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(context);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Pid current_pid() { return ::getpid(); }

Pid parent_pid() { return ::getppid(); }

bool pid_alive(Pid pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const std::string context = "writing " + path.string();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_errno(context);
  write_all(fd.get(), bytes, context);
  if (::fsync(fd.get()) != 0) throw_errno(context);
  fd.close_checked(context);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("replacing " + to.string());
}

void create_marker(const std::filesystem::path& path) {
  const std::string context = "creating " + path.string();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_errno(context);
  fd.close_checked(context);
}

std::string local_time_hms_zone(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) throw_errno("reading the local time");
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S %Z", &local);
  return std::string(text, n);
}

std::size_t read_stdin(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;  // no standard input at all reads as empty input
    throw_errno("reading standard input");
  }
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void write_stdout(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes, "writing standard output");
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "finding the kiv executable");
  return path;
}

}  // namespace kiv::os
