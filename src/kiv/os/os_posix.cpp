// POSIX side of the platform seam (Linux first; nothing here is needed elsewhere in kiv).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/os/os.h"
#include "kiv/os/posix_support.h"

namespace kiv::os {
namespace {

using posix::effective_uid;

// Must follow the failed call closely: errno is read only here, and another library call in
// between may overwrite it.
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
  int release() { return std::exchange(fd_, -1); }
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
    // write may take fewer bytes than it was given, so only those it took are dropped and the loop
    // offers the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A file of ours is 0600 whatever the umask; one another user owns (a marker left by someone
// else) keeps its mode, since only its owner may change it.
void restrict_own_file(int fd, const std::string& context) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(context);
  if (st.st_uid == effective_uid() && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    throw_errno(context);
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

// A start time of 0 turns off the identity check, so a reused pid reads as alive here.
bool pid_alive(Pid pid) { return process_alive(pid, 0); }

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const std::string context = "writing " + path.string();
  // O_NOFOLLOW guards only the last component; links among the parent directories are still
  // followed. The 0600 applies only when the file is new, so restrict_own_file has to run as well,
  // and it does so before any byte is written.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_errno(context);
  restrict_own_file(fd.get(), context);
  write_all(fd.get(), bytes, context);
  if (::fsync(fd.get()) != 0) throw_errno(context);
  fd.close_checked(context);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename works only within one file system, so `from` has to be on the same one as `to`;
  // otherwise this throws with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("replacing " + to.string());
}

void copy_owner(const std::filesystem::path& like, const std::filesystem::path& path) {
  struct stat model {};
  struct stat own {};
  if (::stat(like.c_str(), &model) != 0) throw_errno("inspecting " + like.string());
  if (::lstat(path.c_str(), &own) != 0) throw_errno("inspecting " + path.string());
  if (own.st_uid == model.st_uid && own.st_gid == model.st_gid) return;
  // Only root may give a file away; anyone else keeps the file as their own, as before.
  if (::lchown(path.c_str(), model.st_uid, model.st_gid) != 0 && errno != EPERM) {
    throw_errno("giving " + path.string() + " its owner");
  }
}

bool prefault_heap(std::size_t bytes) {
#if defined(__GLIBC__)
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kBlock = 64 * 1024;  // under the allocator's mmap threshold
  // Freed pages at the heap's top must stay mapped rather than go back to the system.
  static const bool keeps_pages = mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024) == 1;
  if (!keeps_pages) return false;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    auto* block = static_cast<volatile char*>(std::malloc(kBlock));
    if (block == nullptr) break;
    for (std::size_t at = 0; at < kBlock; at += kPage) block[at] = 0;
    blocks.push_back(const_cast<char*>(block));
  }
  for (void* block : blocks) std::free(block);
  return true;
#else
  (void)bytes;
  return false;
#endif
}

void create_marker(const std::filesystem::path& path) {
  const std::string context = "creating " + path.string();
  // Non-blocking: a FIFO planted under a marker's name would hold open() until someone reads.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  // A FIFO nobody reads refuses a non-blocking writer with ENXIO.
  if (fd.get() < 0 && errno != ENXIO) throw_errno(context);
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            context + ": something that is no regular file is there");
  }
  restrict_own_file(fd.get(), context);
  fd.close_checked(context);
}

PathFacts inspect_path(const std::filesystem::path& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathFacts{};
    throw_errno("inspecting " + path.string());
  }
  PathFacts facts;
  facts.exists = true;
  facts.is_link = S_ISLNK(st.st_mode);
  facts.is_directory = S_ISDIR(st.st_mode);
  facts.is_regular = S_ISREG(st.st_mode);
  facts.owned_by_user = st.st_uid == effective_uid();
  if (!facts.owned_by_user) facts.owner_text = "uid " + std::to_string(st.st_uid);
  const unsigned mode = st.st_mode & 07777;
  // Four octal digits, as "%04o" writes them: printf's machinery is most of a hook's look here.
  facts.mode_text = {
      static_cast<char>('0' + ((mode >> 9U) & 7U)), static_cast<char>('0' + ((mode >> 6U) & 7U)),
      static_cast<char>('0' + ((mode >> 3U) & 7U)), static_cast<char>('0' + (mode & 7U))};
  facts.open_to_others = (mode & 077) != 0;
  facts.shared_by_all = (mode & 01002) == 01002;
  facts.writable_by_others = (mode & 022) != 0;
  facts.owned_by_user_or_root = facts.owned_by_user || st.st_uid == 0;
  return facts;
}

bool create_private_dir(const std::filesystem::path& path) {
  // mkdir itself tells who made the directory, so of two runs starting together only one gets
  // true. EEXIST also covers a file or a link at that name.
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    throw_errno("creating " + path.string());
  }
  // The umask may have taken bits off the owner as well; the mode is ours to set.
  if (::chmod(path.c_str(), 0700) != 0) throw_errno("creating " + path.string());
  return true;
}

void restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  // The mask keeps the owner's bits as they are and drops the setuid, setgid and sticky bits too:
  // 0755 becomes 0700, 0550 becomes 0500.
  if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    throw_errno("making " + path.string() + " private");
  }
}

void create_private_file(const std::filesystem::path& path) {
  const std::string context = "creating " + path.string();
  // O_EXCL checks and creates in one step, and fails with EEXIST even on a dangling link. The
  // fchmod below therefore touches only a file made by this call.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return;
    throw_errno(context);
  }
  if (::fchmod(fd.get(), 0600) != 0) throw_errno(context);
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
    // One read may return less than `capacity` without being the end, so callers go on until 0. A
    // capacity of 0 would look like end of input.
    const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;  // no standard input at all reads as empty input
    throw_errno("reading standard input");
  }
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdout_takes_without_blocking(std::size_t bytes) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return true;
  // A pipe keeps whole pages: count the unread bytes' pages, one more for a part-filled one.
  constexpr std::size_t kPage = 4096;
  const auto pages = [](std::size_t n) { return (n + kPage - 1) / kPage; };
  int unread = 0;
  if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return true;
  const std::size_t needed = (pages(static_cast<std::size_t>(unread)) + 1 + pages(bytes)) * kPage;
  const int capacity = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (capacity < 0) return true;  // no such query here: nothing to go by
  if (static_cast<std::size_t>(capacity) >= needed) return true;
  const int grown = ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(needed));
  return grown >= 0 && static_cast<std::size_t>(grown) >= needed;
}

void write_stdout(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes, "writing standard output");
}

// With the signal ignored, write fails with EPIPE, which write_all throws as a std::system_error.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "finding the kiv executable");
  return path;
}

// --- Process identity (Linux: /proc) -------------------------------------------------------

namespace {

// Has to be checked before kill: 0 and negative ids address process groups or every process, and a
// value above INT_MAX would not survive the cast to pid_t.
bool valid_pid(Pid pid) { return pid > 0 && pid <= INT_MAX; }

// The whole of /proc/<pid>/<entry>, or nullopt with errno set.
std::optional<std::string> read_proc(Pid pid, const char* entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Files in /proc commonly report a size of 0, so the text is read to its end instead of being
  // sized first.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

struct ProcStat {
  char state = '?';
  Pid parent = 0;
  std::uint64_t start_time = 0;
  std::string comm;
};

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so the
// fields are counted from the last ')'. The start time is field 22.
std::optional<ProcStat> read_stat(Pid pid) {
  const auto text = read_proc(pid, "stat");
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  // For "42 (a) b) S 1" the first '(' and the last ')' give the comm "a) b".
  stat.comm = text->substr(open + 1, close - open - 1);
  const char* at = text->c_str() + close + 1;
  // Counting starts at 3 because pid and comm are already behind `at`. Each round skips the
  // spaces, looks at one field and walks past it; a text that ends before field 22 gives nullopt.
  for (int field = 3; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return std::nullopt;
    if (field == 3) stat.state = *at;
    if (field == 4) stat.parent = std::strtoll(at, nullptr, 10);
    if (field == 22) stat.start_time = std::strtoull(at, nullptr, 10);
    while (*at != ' ' && *at != '\0') ++at;
  }
  return stat;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < text.size();) {
    // An empty argument is kept and the closing NUL adds none: "a\0\0b\0" gives "a", "" and "b".
    // Without a closing NUL, the end of the text ends the last part.
    const std::size_t end = std::min(text.find('\0', at), text.size());
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<ProcessFacts> process_facts(Pid pid) {
  if (!valid_pid(pid)) return std::nullopt;
  const auto stat = read_stat(pid);
  // A zombie keeps its /proc entry until its parent collects it, though the program has ended.
  if (!stat || stat->state == 'Z') return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.parent = stat->parent;
  facts.start_time = stat->start_time;
  // The executable's own name ("dash" for /bin/sh on Debian); comm when the link is not ours to
  // read.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  facts.program = ec ? stat->comm : exe.filename().string();
  if (const auto cmdline = read_proc(pid, "cmdline")) facts.args = split_nul(*cmdline);
  return facts;
}

bool process_alive(Pid pid, std::uint64_t start_time) {
  if (!valid_pid(pid)) return false;
  // Signal 0 delivers nothing and only tests the pid; EPERM means the process exists but may not
  // be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const auto stat = read_stat(pid);
  // Without /proc (or with it hidden) the signal's answer is all there is.
  if (!stat) return true;
  if (stat->state == 'Z') return false;
  // If 5000 was recorded and the pid now belongs to a process started at 9000, the recorded one is
  // gone.
  return start_time == 0 || stat->start_time == start_time;
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
  const std::string context = "locking " + path.string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(context);
  Fd owned(fd);
  restrict_own_file(fd, context);
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return FileLock(owned.release());
  if (errno != EWOULDBLOCK) throw_errno(context);
  if (wait.count() <= 0) return std::nullopt;

  // Waits in the kernel's queue, where a release wakes the waiter at once: polling would lose
  // every time to a holder that takes the lock again right after letting go (prune, agent by
  // agent). flock itself has no time limit, so a thread waits and this one stops waiting for
  // it; a thread given up on lets go of the lock as soon as it gets it.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int error = 0;
  };
  const auto waiter = std::make_shared<Waiter>();
  const int waiting_fd = owned.release();
  std::thread([waiter, waiting_fd] {
    int r = 0;
    do {
      r = ::flock(waiting_fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    const int error = r == 0 ? 0 : errno;
    const std::lock_guard lock(waiter->mutex);
    if (waiter->abandoned) {
      ::close(waiting_fd);
      return;
    }
    waiter->done = true;
    waiter->error = error;
    waiter->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(waiter->mutex);
  if (!waiter->done_cv.wait_for(lock, wait, [&] { return waiter->done; })) {
    waiter->abandoned = true;
    return std::nullopt;
  }
  if (waiter->error != 0) {
    ::close(waiting_fd);
    throw std::system_error(waiter->error, std::generic_category(), context);
  }
  return FileLock(waiting_fd);
}

FileLock::~FileLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

}  // namespace kiv::os
