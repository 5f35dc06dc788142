// GetLastError codes: the portable kinds and the system's message, as POSIX reports them.
#include <gtest/gtest.h>

#include <string>

#include "testkit/platform/os_error.h"
#include "testkit/platform/win32_text.h"

namespace testkit {
namespace {

// There is no text column, unlike in the POSIX table, because the system's message depends on the
// language of Windows.
struct CodeCase {
  DWORD code;
  const char* kind;
};

// ERROR_INVALID_FUNCTION has no case in os_error_kind and so checks the fallback to "Other".
constexpr CodeCase kCodeCases[] = {
    {ERROR_FILE_NOT_FOUND, "NotFound"},
    {ERROR_PATH_NOT_FOUND, "NotFound"},
    {ERROR_ACCESS_DENIED, "PermissionDenied"},
    {ERROR_ALREADY_EXISTS, "AlreadyExists"},
    {ERROR_FILE_EXISTS, "AlreadyExists"},
    {ERROR_BROKEN_PIPE, "BrokenPipe"},
    {ERROR_NO_DATA, "BrokenPipe"},
    {ERROR_INVALID_PARAMETER, "InvalidInput"},
    {ERROR_DIR_NOT_EMPTY, "DirectoryNotEmpty"},
    {ERROR_DISK_FULL, "StorageFull"},
    {ERROR_BAD_EXE_FORMAT, "InvalidExecutable"},
    {ERROR_INVALID_FUNCTION, "Other"},
};

TEST(Win32OsErrorTest, MapsCodesToKindsWithTheSystemMessage) {
  for (const CodeCase& c : kCodeCases) {
    // The same expectations run for each entry, so the trace tells which code failed.
    SCOPED_TRACE(c.code);
    const OsError error = OsError::from_code(static_cast<int>(c.code));
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.code(), static_cast<int>(c.code));
    EXPECT_FALSE(error.text().empty());
    // Holds os_error_text to its trimming: a line break left in the message would split the
    // description before "(os error N)".
    EXPECT_EQ(error.text().find_first_of("\r\n"), std::string::npos) << error.text();
    EXPECT_EQ(error.describe(), std::string(c.kind) + ": " + error.text() + " (os error " +
                                    std::to_string(c.code) + ")");
  }
}

TEST(Win32OsErrorTest, LastReadsGetLastErrorWithContext) {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  // Has to follow SetLastError directly, as another API call in between could replace the value.
  const OsError error = OsError::last("spawning C:\\kiv.exe");
  EXPECT_EQ(error.kind(), "NotFound");
  EXPECT_EQ(error.code(), ERROR_FILE_NOT_FOUND);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the localised message open.
  EXPECT_EQ(error.text().rfind("spawning C:\\kiv.exe: ", 0), 0u) << error.text();
}

}  // namespace
}  // namespace testkit
