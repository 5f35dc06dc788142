/*
 * Converts text in two calls each way: the first, given no buffer, measures; the second fills a
 * string of that size.
 */
#pragma once
// UTF-8 <-> UTF-16 at the edges of the Win32 calls; invalid input is replaced, never rejected.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace testkit::detail {

inline std::wstring widen(std::string_view utf8) {
  // The Win32 call fails on a zero length.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit length, no terminator is needed or counted.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

inline std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // Counts bytes: the euro sign, one UTF-16 unit, gives 3.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace testkit::detail
