#pragma once
// Waiting for a change in a few directories (a file made, written, renamed in or removed),
// behind the platform seam: inotify on Linux, change notifications on Windows. A waiter keeps
// re-checking on a timer besides, so a watch that cannot be set up only costs latency.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace kiv::os {

class DirectoryWatch {
 public:
  // Watching starts here: a change after construction wakes the next wait().
  explicit DirectoryWatch(const std::vector<std::filesystem::path>& dirs);
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Returns once a watched directory changed since the last wait (or construction), or after
  // `timeout`. True when it saw a change, false on time-out.
  bool wait(std::chrono::milliseconds timeout);

  // Stops watching now, ahead of the watch's end: on Linux, ending a watch that still watches
  // waits for the kernel to retire it (10 to 20 ms here), while one stopped a few milliseconds
  // before ends at once. restart() watches again; a change while stopped is not seen.
  void stop();
  void restart();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::os
