/*
 * Holds the Windows values that the shared tests compare against, and a check that a process has
 * ended. Where systems differ, a fact lists several accepted error codes.
 */
#include "platform_test_support.h"
#include "testkit/platform/win32_text.h"

namespace testkit::test {

// Windows versions (and Wine) differ in which code they report for a missing path.
const PlatformFacts kFacts = {
    .missing_program = {{ERROR_FILE_NOT_FOUND, "NotFound"}},
    .missing_program_dir = {{ERROR_PATH_NOT_FOUND, "NotFound"}, {ERROR_FILE_NOT_FOUND, "NotFound"}},
    .missing_working_dir = {{ERROR_DIRECTORY, "NotADirectory"},
                            {ERROR_PATH_NOT_FOUND, "NotFound"},
                            {ERROR_FILE_NOT_FOUND, "NotFound"}},
    .broken_pipe = {{ERROR_NO_DATA, "BrokenPipe"}, {ERROR_BROKEN_PIPE, "BrokenPipe"}},
    .missing_parent = {ERROR_PATH_NOT_FOUND, "NotFound"},
    .opening_a_directory_kind = "PermissionDenied",
    .temp_variable = "TMP",
};

bool process_is_gone(std::int64_t pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // With no process object left under this id there is nothing to open.
  if (process == nullptr) return true;
  // An ended process can still be opened while someone holds a handle to it, so a zero-timeout
  // wait tells ended from running without blocking.
  const bool exited = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return exited;
}

}  // namespace testkit::test
