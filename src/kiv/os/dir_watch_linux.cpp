// The directory watch on Linux: one inotify descriptor for every directory.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kiv/os/dir_watch.h"

namespace kiv::os {

struct DirectoryWatch::State {
  int fd = -1;
  bool watching = false;
};

DirectoryWatch::DirectoryWatch(const std::vector<std::filesystem::path>& dirs)
    : state_(std::make_unique<State>()) {
  state_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->fd < 0) return;
  constexpr std::uint32_t kChanges = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                                     IN_ATTRIB | IN_DONT_FOLLOW | IN_ONLYDIR;
  for (const auto& dir : dirs) {
    if (::inotify_add_watch(state_->fd, dir.c_str(), kChanges) >= 0) state_->watching = true;
  }
}

DirectoryWatch::~DirectoryWatch() {
  if (state_->fd >= 0) ::close(state_->fd);
}

bool DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  if (!state_->watching) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd ready{state_->fd, POLLIN, 0};
  const int n = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;  // timed out, or a signal: the caller checks either way
  alignas(inotify_event) char events[4096];
  while (::read(state_->fd, events, sizeof events) > 0) {
  }
  return true;
}

}  // namespace kiv::os
