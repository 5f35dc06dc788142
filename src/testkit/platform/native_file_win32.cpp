// File and pipe HANDLEs. A pipe whose other end is closed reads as end of input and fails
// writes with ERROR_NO_DATA or ERROR_BROKEN_PIPE, both reported as BrokenPipe.
#include <algorithm>
#include <limits>

#include "testkit/platform/native_file.h"
#include "testkit/platform/win32_text.h"

namespace testkit::detail {
namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD chunk_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

}  // namespace

int closed_file_code() noexcept { return ERROR_INVALID_HANDLE; }

NativeFile NativeFile::open(const std::filesystem::path& path, Mode mode) {
  const bool read = mode == Mode::kRead;
  // Handles are created non-inheritable (no SECURITY_ATTRIBUTES), the Windows close-on-exec.
  const HANDLE h =
      ::CreateFileW(path.c_str(), read ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    read ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw OsError::last("opening " + narrow(path.native()));
  return NativeFile(reinterpret_cast<std::intptr_t>(h));
}

std::size_t NativeFile::write_some(std::string_view bytes, const std::string& context) {
  DWORD written = 0;
  if (!::WriteFile(handle_of(handle_), bytes.data(), chunk_size(bytes.size()), &written, nullptr)) {
    throw OsError::last(context);
  }
  return written;
}

std::size_t NativeFile::read_some(std::span<char> buffer, const std::string& context) {
  DWORD got = 0;
  if (!::ReadFile(handle_of(handle_), buffer.data(), chunk_size(buffer.size()), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer closed its end of the pipe: that is end of input, not a failure.
    if (err == ERROR_BROKEN_PIPE) return 0;
    throw OsError::from_code(static_cast<int>(err), context);
  }
  return got;
}

void NativeFile::close(const std::string& context) {
  if (!is_open()) return;
  if (!::CloseHandle(handle_of(release()))) throw OsError::last(context);
}

void NativeFile::close_quietly() noexcept {
  if (is_open()) ::CloseHandle(handle_of(release()));
}

}  // namespace testkit::detail
