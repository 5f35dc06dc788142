// The directory watch on Windows: a change notification handle per directory.
#include <windows.h>

#include <thread>

#include "kiv/os/dir_watch.h"

namespace kiv::os {

struct DirectoryWatch::State {
  std::vector<std::filesystem::path> dirs;
  std::vector<HANDLE> handles;
};

DirectoryWatch::DirectoryWatch(const std::vector<std::filesystem::path>& dirs)
    : state_(std::make_unique<State>()) {
  state_->dirs = dirs;
  restart();
}

DirectoryWatch::~DirectoryWatch() { stop(); }

void DirectoryWatch::stop() {
  for (const HANDLE handle : state_->handles) ::FindCloseChangeNotification(handle);
  state_->handles.clear();
}

void DirectoryWatch::restart() {
  if (!state_->handles.empty()) return;
  constexpr DWORD kChanges =
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
  for (const auto& dir : state_->dirs) {
    const HANDLE handle = ::FindFirstChangeNotificationW(dir.c_str(), FALSE, kChanges);
    if (handle != INVALID_HANDLE_VALUE) state_->handles.push_back(handle);
  }
}

bool DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  if (state_->handles.empty()) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  const DWORD n = static_cast<DWORD>(state_->handles.size());
  const DWORD result = ::WaitForMultipleObjects(n, state_->handles.data(), FALSE,
                                                static_cast<DWORD>(timeout.count()));
  const DWORD index = result - WAIT_OBJECT_0;
  if (index >= n) return false;  // timed out or failed: the caller checks either way
  // Re-armed for the next change; the others stay signalled until their own wait.
  ::FindNextChangeNotification(state_->handles[index]);
  return true;
}

}  // namespace kiv::os
