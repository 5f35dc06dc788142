// What only POSIX temporary directories have: owner-only rights, and removal of a tree whose
// directories deny their owner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testkit/platform/files.h"
#include "testkit/platform/tempdir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(PosixTempDirTest, OnlyTheOwnerMayUseIt) {
  const TempDir dir = TempDir::create();
  EXPECT_EQ(fs::status(dir.path()).permissions(), fs::perms::owner_all);
}

// Root may remove anything, so the protections below only bite as another user.
void drop_root_if_root() {
  if (::geteuid() != 0) return;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
}

// Read-only and unreadable directories inside are removed; a symlink out of the tree is
// removed without touching (or re-permitting) what it points to.
TEST(PosixTempDirTest, RemovesProtectedDirectoriesButNothingOutside) {
  TempDir shared = TempDir::create();
  fs::permissions(shared.path(), fs::perms::all);
  EXPECT_EXIT(
      {
        drop_root_if_root();
        constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::owner_exec;
        const fs::path outside = shared.path() / "outside";
        testkit::create_directories(outside);
        write_file(outside / "f", "x");
        fs::permissions(outside, kReadOnly);
        fs::path path;
        {
          const TempDir dir = TempDir::create_in(shared.path());
          path = dir.path();
          testkit::create_directories(path / "ro" / "inner");
          write_file(path / "ro" / "inner" / "f", "x");
          write_file(path / "ro" / "f", "x");
          fs::create_directory_symlink(outside, path / "ro" / "link");
          testkit::create_directories(path / "none");
          write_file(path / "none" / "f", "x");
          fs::permissions(path / "ro" / "inner", kReadOnly);
          fs::permissions(path / "ro", kReadOnly);
          fs::permissions(path / "none", fs::perms::none);
        }
        if (fs::exists(path)) std::_Exit(1);
        if (!fs::exists(outside / "f")) std::_Exit(2);
        if (fs::status(outside).permissions() != kReadOnly) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace testkit
