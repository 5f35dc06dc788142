// The directory watch on Linux: one inotify descriptor for every directory.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kiv/os/dir_watch.h"

namespace kiv::os {

struct DirectoryWatch::State {
  std::vector<std::filesystem::path> dirs;
  int fd = -1;
  // Empty after stop(), or when no directory could be watched; wait() then just sleeps.
  std::vector<int> watches;
};

DirectoryWatch::DirectoryWatch(const std::vector<std::filesystem::path>& dirs)
    : state_(std::make_unique<State>()) {
  state_->dirs = dirs;
  // Non-blocking, so the draining read in wait() ends once the queue is empty instead of hanging.
  state_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  restart();
}

DirectoryWatch::~DirectoryWatch() {
  stop();
  if (state_->fd >= 0) ::close(state_->fd);
}

void DirectoryWatch::stop() {
  // Each removal queues an IN_IGNORED event, which the first wait() after restart() may report as
  // a change.
  for (const int watch : state_->watches) ::inotify_rm_watch(state_->fd, watch);
  state_->watches.clear();
}

void DirectoryWatch::restart() {
  if (state_->fd < 0 || !state_->watches.empty()) return;
  // The last two are flags, not events: a link or a non-directory at the path is refused.
  constexpr std::uint32_t kChanges = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                                     IN_ATTRIB | IN_DONT_FOLLOW | IN_ONLYDIR;
  for (const auto& dir : state_->dirs) {
    const int watch = ::inotify_add_watch(state_->fd, dir.c_str(), kChanges);
    // A directory that cannot be watched is left out, and the others still count.
    if (watch >= 0) state_->watches.push_back(watch);
  }
}

bool DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  if (state_->watches.empty()) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd ready{state_->fd, POLLIN, 0};
  const int n = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;  // timed out, or a signal: the caller checks either way
  alignas(inotify_event) char events[4096];
  // Empties the queue, so a burst of events wakes one wait(), not several.
  while (::read(state_->fd, events, sizeof events) > 0) {
  }
  return true;
}

}  // namespace kiv::os
