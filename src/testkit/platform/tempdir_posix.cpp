/*
 * Creates a directory with mkdir, which checks for the name and claims it in one step.
 */
#include <sys/stat.h>

#include <cerrno>

#include "testkit/platform/os_error.h"
#include "testkit/platform/tempdir_internal.h"

namespace testkit::detail {

bool make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Saved before building the message can change errno.
  const int err = errno;
  if (err == EEXIST) return false;
  throw OsError::from_code(err, "creating directory " + path.string());
}

}  // namespace testkit::detail
