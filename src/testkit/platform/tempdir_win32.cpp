// The directory inherits the ACL of the user's temporary folder, which only that user may use.
#include "testkit/platform/os_error.h"
#include "testkit/platform/tempdir_internal.h"
#include "testkit/platform/win32_text.h"

namespace testkit::detail {

bool make_private_directory(const std::filesystem::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return false;
  throw OsError::from_code(static_cast<int>(err), "creating directory " + narrow(path.native()));
}

}  // namespace testkit::detail
