// GetLastError codes to portable kinds, with the system's own message (FormatMessageW).
#include <cerrno>
#include <string>

#include "testkit/platform/os_error.h"
#include "testkit/platform/os_error_internal.h"
#include "testkit/platform/win32_text.h"

namespace testkit {
namespace detail {
namespace {

// Missing from MinGW-w64's winerror.h.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

}  // namespace

// OsError carries the code as an int; casting it back to DWORD restores the unsigned value that
// the constants have. Several native codes may share one kind, and a code without a case becomes
// "Other".
const char* os_error_kind(int code) noexcept {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return "NotFound";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "AlreadyExists";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return "BrokenPipe";
    case ERROR_OPERATION_ABORTED:
      return "Interrupted";
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_ARGUMENTS:
      return "InvalidInput";
    case ERROR_IO_PENDING:
      return "WouldBlock";
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return "TimedOut";
    case ERROR_DIRECTORY:
      return "NotADirectory";
    case ERROR_DIR_NOT_EMPTY:
      return "DirectoryNotEmpty";
    case ERROR_WRITE_PROTECT:
      return "ReadOnlyFilesystem";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "StorageFull";
    case kErrorDiskQuotaExceeded:
      return "QuotaExceeded";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "OutOfMemory";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "TooManyOpenFiles";
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
      return "InvalidFilename";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "FilesystemLoop";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return "ResourceBusy";
    case ERROR_NOT_SAME_DEVICE:
      return "CrossesDevices";
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return "InvalidExecutable";
    case ERROR_WAIT_NO_CHILDREN:
      return "NoChildProcess";
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
      return "Unsupported";
    default:
      return "Other";
  }
}

// Errno values need a table of their own because the same number means something else to
// GetLastError: EEXIST is 17, which os_error_kind would read as ERROR_NOT_SAME_DEVICE and report
// as "CrossesDevices".
const char* generic_error_kind(int value) noexcept {
  switch (value) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EXDEV:
      return "CrossesDevices";
    default:
      return "Other";
  }
}

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, which is why a pointer to the pointer is cast to wchar_t*.
  // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are
  // passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // On failure n is 0 and buffer stays null; the empty literal then gives an empty string, as
  // std::wstring must not be built from a null pointer.
  std::wstring text(buffer != nullptr ? buffer : L"", n);
  // The allocation is the caller's to release, with LocalFree; text already holds a copy.
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in ".\r\n"; the description adds its own punctuation.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    // One character goes per round, so "Access is denied.\r\n" loses the line feed, the carriage
    // return and the full stop, in that order.
    text.pop_back();
  }
  // Also covers a message that consisted only of trimmed characters. The unsigned cast prints the
  // code as Windows counts it: an int of -1 appears as 4294967295.
  if (text.empty()) return "Unknown error " + std::to_string(static_cast<DWORD>(code));
  return narrow(text);
}

}  // namespace detail

OsError OsError::last(const std::string& context) {
  // The code is fetched before from_code runs, because FormatMessageW and the other calls made
  // there may replace the thread's last error.
  return from_code(static_cast<int>(::GetLastError()), context);
}

}  // namespace testkit
