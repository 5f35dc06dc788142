#include "kiv/os/file_stamp.h"
#include "kiv/os/win32_support.h"

namespace kiv::os {
namespace {

std::uint64_t ticks_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32U) | time.dwLowDateTime;
}

// FILETIME counts 100 ns ticks since 1601.
std::int64_t unix_nanoseconds(const FILETIME& time) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
  return (static_cast<std::int64_t>(ticks_of(time)) - kTicksFrom1601To1970) * 100;
}

FileStamp file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStamp stamp;
  // A link's own attributes: GetFileAttributesEx does not follow a reparse point.
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = ::GetLastError();
    stamp.missing = code != 0 ? static_cast<int>(code) : ERROR_FILE_NOT_FOUND;
    return stamp;
  }
  stamp.identity = ticks_of(data.ftCreationTime);
  stamp.kind = data.dwFileAttributes;
  stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32U) | data.nFileSizeLow;
  stamp.written_ns = unix_nanoseconds(data.ftLastWriteTime);
  stamp.changed_ns = stamp.written_ns;
  return stamp;
}

}  // namespace

std::vector<FileStamp> file_stamps(const std::filesystem::path& dir,
                                   const std::vector<std::string>& children,
                                   std::string_view leaf) {
  std::vector<FileStamp> stamps;
  stamps.reserve(children.size());
  const std::filesystem::path leaf_path = win32::widen(leaf);
  for (const auto& child : children) {
    stamps.push_back(file_stamp(dir / win32::widen(child) / leaf_path));
  }
  return stamps;
}

}  // namespace kiv::os
