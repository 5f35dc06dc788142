// The POSIX side of the test child: descriptors, and the modes about signals and inheritance.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform_test_child.h"

namespace platform_test_child {
namespace {

// Descriptors above 2 that this process holds (the directory stream's own excepted).
std::string open_descriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::_Exit(92);
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) list += std::to_string(fd) + " ";
  }
  ::closedir(dir);
  return list;
}

// Shows what the child got from its parent: exec resets caught signals to their default action but
// keeps ignored ones ignored and leaves the blocked mask as it was.
std::string signal_state() {
  std::string ignored;
  std::string blocked;
  sigset_t mask;
  // Without a new set the call only reads the current mask, and SIG_SETMASK has no effect.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  // Covers the standard signals 1 to 31; the real-time ones above them are left out.
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction action {};
    // The null second argument makes this a query that changes nothing.
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += std::to_string(sig) + " ";
    }
    if (sigismember(&mask, sig) == 1) blocked += std::to_string(sig) + " ";
  }
  return "ignored: " + ignored + "\nblocked: " + blocked + "\n";
}

}  // namespace

void write_stream(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stream, bytes.data(), bytes.size());
    // Must come before the next check, which would take the -1 of an interrupted write for a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(90);
    // A write may accept only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_stdin() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::_Exit(91);
    // Zero means that every write end of the pipe is closed, so a parent that keeps its end open
    // keeps the child waiting here.
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

void close_stdin() { ::close(0); }

std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The null test keeps an unset variable apart from an empty one, and a std::string must not be
  // built from null.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<int> run_platform_mode(std::string_view mode, const std::vector<std::string>& args) {
  const std::string arg = args.size() > 1 ? args[1] : "";
  // A signal whose default action is to terminate, such as SIGTERM, ends the process here, so the
  // parent sees a death by signal and no exit code.
  if (mode == "signal") {
    ::raise(std::atoi(arg.c_str()));
    return 0;  // reached only when the signal was ignored or blocked
  }
  if (mode == "fds") {
    // The argument fills the first line, which is empty when none was given; the descriptors
    // follow on the second.
    write_stream(1, arg + "\n" + open_descriptors());
    return 0;
  }
  if (mode == "signals") {
    write_stream(1, signal_state());
    return 0;
  }
  return std::nullopt;
}

}  // namespace platform_test_child

int main(int argc, char** argv) {
  // Starts after the program's name, so the mode becomes args[0].
  return platform_test_child::run(std::vector<std::string>(argv + 1, argv + argc));
}
