/*
 * Builds a stamp from one attribute query by path, joining the split 32-bit halves of sizes and
 * times and moving the times to the Unix epoch. No handle is opened.
 */
#include "kiv/os/file_stamp.h"
#include "kiv/os/win32_support.h"

namespace kiv::os {
namespace {

std::uint64_t ticks_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32U) | time.dwLowDateTime;
}

// FILETIME counts 100 ns ticks since 1601.
std::int64_t unix_nanoseconds(const FILETIME& time) {
  // One tick past this count becomes 100 ns; earlier times come out negative.
  constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
  return (static_cast<std::int64_t>(ticks_of(time)) - kTicksFrom1601To1970) * 100;
}

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStamp stamp;
  // A link's own attributes: GetFileAttributesEx does not follow a reparse point.
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = ::GetLastError();
    // Zero is kept for a path that was seen, so a failure stores a nonzero code.
    stamp.missing = static_cast<int>(code != 0 ? code : ERROR_FILE_NOT_FOUND);
    return stamp;
  }
  stamp.identity = ticks_of(data.ftCreationTime);
  stamp.kind = data.dwFileAttributes;
  stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32U) | data.nFileSizeLow;
  stamp.written_ns = unix_nanoseconds(data.ftLastWriteTime);
  // This query reports no separate metadata change time.
  stamp.changed_ns = stamp.written_ns;
  return stamp;
}

}  // namespace kiv::os
