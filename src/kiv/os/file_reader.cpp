#include "kiv/os/file_reader.h"

#include <algorithm>
#include <utility>

#include "kiv/os/os.h"

namespace kiv::os {

std::optional<OwnFile> read_file_no_follow(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
  const auto reader = FileReader::open_no_follow(path);
  if (!reader) return std::nullopt;
  // What the file held when opened: asking again for its end costs a call on every hook.
  const auto length = static_cast<std::size_t>(
      std::min<std::uint64_t>(reader->size(), static_cast<std::uint64_t>(max_bytes)));
  auto bytes = reader->read_at(0, length);
  if (!bytes) return std::nullopt;
  return OwnFile{std::move(*bytes), reader->owned_by_user()};
}

}  // namespace kiv::os
