/*
 * Lists a directory's plain files through the standard iterator, keeping what it gathered when a
 * step fails.
 */
#include <system_error>

#include "kiv/os/dir_files.h"

namespace kiv::os {

std::vector<std::filesystem::path> regular_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // is_regular_file() follows links, so a link to a file needs the second test.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    files.push_back(it->path());
  }
  return files;
}

}  // namespace kiv::os
