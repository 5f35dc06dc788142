// TempDir on Windows: under GetTempPathW (which follows TMP), removed even when read-only.
#include "testkit/platform/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "testkit/platform/files.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/win32_text.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

fs::path system_temp_path() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  return fs::path(std::wstring(buffer, n)).parent_path();  // drops the trailing separator
}

// Points TMP (the first variable GetTempPathW reads) elsewhere for one test.
class TmpOverride {
 public:
  explicit TmpOverride(const fs::path& value) {
    wchar_t old[MAX_PATH + 1];
    const DWORD n = ::GetEnvironmentVariableW(L"TMP", old, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(L"TMP", value.c_str());
  }
  TmpOverride(const TmpOverride&) = delete;
  TmpOverride& operator=(const TmpOverride&) = delete;
  ~TmpOverride() { ::SetEnvironmentVariableW(L"TMP", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

TEST(Win32TempDirTest, CreatesANamedDirectoryUnderTheTempPath) {
  const TempDir dir = TempDir::create();
  EXPECT_EQ(dir.path().parent_path(), system_temp_path());
  EXPECT_TRUE(std::regex_match(dir.path().filename().string(),
                               std::regex("\\.tmp[A-Za-z0-9]{6}")))
      << dir.path();
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(Win32TempDirTest, FollowsTmp) {
  const TempDir parent = TempDir::create();
  const TmpOverride tmp(parent.path());
  const TempDir dir = TempDir::create();
  EXPECT_EQ(dir.path().parent_path(), parent.path());
}

TEST(Win32TempDirTest, MissingParentIsNotFound) {
  const TempDir parent = TempDir::create();
  try {
    TempDir::create_in(parent.path() / "missing");
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), "NotFound") << error.what();
    EXPECT_EQ(error.code(), ERROR_PATH_NOT_FOUND) << error.what();
  }
}

// DeleteFileW refuses read-only files; the tree still goes.
TEST(Win32TempDirTest, RemovesTheTreeWithReadOnlyFiles) {
  fs::path path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    testkit::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "f", "x");
    write_file(path / "ro", "y");
    ASSERT_TRUE(::SetFileAttributesW((path / "ro").c_str(), FILE_ATTRIBUTE_READONLY));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace testkit
