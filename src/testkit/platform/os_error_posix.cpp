// errno to portable kinds and messages.
#include <cerrno>
#include <cstring>

#include "testkit/platform/os_error.h"
#include "testkit/platform/os_error_internal.h"

namespace testkit {
namespace detail {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); take either.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  // Chosen where strerror_r returns a status. On failure the buffer is not to be relied on, so
  // null sends the caller to its fallback text.
  return rc == 0 ? buffer : nullptr;
}
// Chosen where strerror_r returns the text, which may be a static string and not the buffer, so
// the returned pointer is the one to use.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

// Each result is a string literal, so callers may keep the pointer. Some errno names share a
// number on some systems (EAGAIN and EWOULDBLOCK on Linux), and adding such a twin as a case would
// not compile there.
const char* os_error_kind(int code) noexcept {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EPIPE:
      return "BrokenPipe";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EAGAIN:
      return "WouldBlock";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "QuotaExceeded";
    case ENOMEM:
      return "OutOfMemory";
    case EMFILE:
    case ENFILE:
      return "TooManyOpenFiles";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ELOOP:
      return "FilesystemLoop";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case E2BIG:
      return "ArgumentListTooLong";
    case EBUSY:
      return "ResourceBusy";
    case EXDEV:
      return "CrossesDevices";
    case ENOEXEC:
      return "InvalidExecutable";
    case ECHILD:
      return "NoChildProcess";
    case ENOSYS:
    case ENOTSUP:
      return "Unsupported";
    default:
      return "Other";
  }
}

// errno is the native numbering here.
const char* generic_error_kind(int value) noexcept { return os_error_kind(value); }

std::string os_error_text(int code) {
  char buffer[256] = {};
  // The buffer belongs to this call, so threads do not overwrite each other's message as they
  // could with strerror. The type of the result selects the overload.
  const char* text = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

}  // namespace detail

// errno is read before from_code makes library calls that could change it. For the same reason
// this has to follow the failed call closely.
OsError OsError::last(const std::string& context) { return from_code(errno, context); }

}  // namespace testkit
