#pragma once
// What one look at a file's metadata, without opening it, says about its last change: two looks
// that give the same stamp saw the same file, unless it was rewritten within the system's time
// granularity and kept its size, or someone set its times back.
#include <cstdint>
#include <filesystem>

namespace kiv::os {

struct FileStamp {
  int missing = 0;             // 0: something is there; else the system's reason it is not seen
  std::uint64_t identity = 0;  // the file itself: device and inode (POSIX), creation (Windows)
  std::uint64_t kind = 0;      // type and mode bits (POSIX), attributes (Windows)
  std::uint64_t size = 0;
  std::int64_t written_ns = 0;  // content last written, nanoseconds since 1970 (UTC)
  std::int64_t changed_ns = 0;  // content or metadata last changed (Windows: written_ns)

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`, never through a link at `path` itself. Never throws: a path that cannot
// be looked at gives its reason in `missing`.
FileStamp file_stamp(const std::filesystem::path& path);

}  // namespace kiv::os
