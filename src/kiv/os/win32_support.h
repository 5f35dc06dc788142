#pragma once
// What the Windows side of the platform seam shares: errors from GetLastError, UTF-8 and UTF-16,
// owned handles. Only os/ files built for Windows include this.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kiv::os::win32 {

[[noreturn]] inline void throw_error(DWORD code, const std::string& context) {
  throw std::system_error(static_cast<int>(code), std::system_category(), context);
}

[[noreturn]] inline void throw_last_error(const std::string& context) {
  throw_error(::GetLastError(), context);
}

inline std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

inline std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// A path as UTF-8, for messages.
inline std::string display(const std::filesystem::path& path) { return narrow(path.native()); }

// Closes the handle on every path; close errors surface only through close_checked().
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void close_checked(const std::string& context) {
    const HANDLE h = h_;
    h_ = nullptr;
    if (!::CloseHandle(h)) throw_last_error(context);
  }

 private:
  HANDLE h_;
};

}  // namespace kiv::os::win32
