// Where Windows temporary directories go: the location GetTempPathW names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/platform/tempdir.h"
#include "testkit/platform/win32_text.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

fs::path system_temp_path() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  return fs::path(std::wstring(buffer, n)).parent_path();  // drops the trailing separator
}

TEST(Win32TempDirTest, CreatesTheDirectoryUnderGetTempPath) {
  const TempDir dir = TempDir::create();
  EXPECT_EQ(dir.path().parent_path(), system_temp_path());
}

}  // namespace
}  // namespace testkit
