/*
 * Opens a file by handle, refuses links and directories by the attributes of what was opened, and
 * reads it at explicit offsets. The handle passes from its scoped wrapper to the reader only once
 * the checks are done, so an early return still closes it.
 */
#include <utility>

#include "kiv/os/file_reader.h"
#include "kiv/os/win32_support.h"

namespace kiv::os {

std::optional<FileReader> FileReader::open_no_follow(const std::filesystem::path& path) {
  // Opening the reparse point itself lets the attribute check below see a link. The share flags
  // let other processes write, rename or delete the file while it is held.
  win32::Handle h(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return std::nullopt;
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32U) | info.nFileSizeLow;
  // The directory's owner-only access decides who reaches a file here, as everywhere on Windows.
  return FileReader(reinterpret_cast<std::intptr_t>(h.release()), size, true);
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      size_(other.size_),
      owned_by_user_(other.owned_by_user_) {}

FileReader::~FileReader() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::string> FileReader::read_at(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    // The OVERLAPPED carries the position in two halves: offset 0x100000005 gives Offset 5 and
    // OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((offset + got) & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32U);
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), bytes.data() + got,
                    static_cast<DWORD>(length - got), &n, &at)) {
      // With an explicit offset, reading at the end fails with this code, so it counts as a short
      // read, not an error.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace kiv::os
