/*
 * Tests temporary directories through the public owner type and through the naming and collision
 * helpers beneath it. The cases cover where a directory is made, how failures surface as OsError,
 * when the tree is deleted, and what happens when names collide or many threads create at once.
 * Several tests use one temporary directory as the parent of another, declared first so that the
 * inner one is destroyed before it.
 */
#include "testkit/platform/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "testkit/platform/files.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/tempdir_internal.h"

namespace testkit::test {
namespace {

namespace fs = std::filesystem;

// regex_match has to cover the whole name, so exactly ten characters pass: the four of ".tmp" and
// six more.
bool is_temp_name(const std::string& name) {
  static const std::regex pattern("\\.tmp[A-Za-z0-9]{6}");
  return std::regex_match(name, pattern);
}

TEST(TempDirTest, CreatesANamedDirectoryInTheSystemLocation) {
  const TempDir dir = TempDir::create();
  // Windows spells the location with a trailing separator, which a parent_path() drops.
  EXPECT_EQ(dir.path().parent_path(), (fs::temp_directory_path() / "x").parent_path());
  EXPECT_TRUE(is_temp_name(dir.path().filename().string())) << dir.path();
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

// TMPDIR on POSIX, TMP (the first variable GetTempPathW reads) on Windows.
TEST(TempDirTest, FollowsTheTemporaryLocationVariable) {
  // Created before the variable changes, so it lies in the original location and can serve as the
  // new one.
  const TempDir parent = TempDir::create();
  const ScopedEnv tmpdir(kFacts.temp_variable, parent.path().string());
  const TempDir dir = TempDir::create();
  EXPECT_EQ(dir.path().parent_path(), parent.path());
}

TEST(TempDirTest, PathIsAbsoluteUnderARelativeParent) {
  // A relative parent is resolved against the current directory, so the new directory appears
  // there until the test ends.
  const TempDir dir = TempDir::create_in(".");
  EXPECT_TRUE(dir.path().is_absolute()) << dir.path();
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(TempDirTest, UnusableTmpdirIsAnOsError) {
  const TempDir parent = TempDir::create();
  // The location variable will name a regular file. Whether the lookup or the creation then fails,
  // the caller must see an OsError.
  write_file(parent.path() / "file", "");
  const ScopedEnv tmpdir(kFacts.temp_variable, (parent.path() / "file").string());
  EXPECT_THROW(TempDir::create(), OsError);
}

// A read-only file too, which DeleteFileW refuses on Windows (there fs::permissions sets
// FILE_ATTRIBUTE_READONLY).
TEST(TempDirTest, RemovesTheTreeOnDestruction) {
  fs::path path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    testkit::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "f", "x");
    write_file(path / "top", "y");
    write_file(path / "a" / "ro", "z");
    // Replaces the file's permissions rather than adding to them, so no write permission is left.
    fs::permissions(path / "a" / "ro", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, RemovalToleratesADirectoryAlreadyGone) {
  std::optional<TempDir> dir = TempDir::create();
  // The owner still holds its path, so reset() runs the removal on a directory that no longer
  // exists.
  fs::remove_all(dir->path());
  EXPECT_NO_THROW(dir.reset());
}

TEST(TempDirTest, MoveTransfersOwnership) {
  TempDir first = TempDir::create();
  const fs::path first_path = first.path();
  TempDir moved = std::move(first);
  EXPECT_TRUE(first.path().empty());  // NOLINT: checking the moved-from state
  EXPECT_EQ(moved.path(), first_path);

  TempDir second = TempDir::create();
  const fs::path second_path = second.path();
  // Assigning to an owner that still holds a directory deletes that one first: first_path must
  // vanish while second_path lives on under its new owner.
  moved = std::move(second);
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(second_path));
  EXPECT_EQ(moved.path(), second_path);
}

TEST(TempDirTest, TriesAnotherNameWhenOneIsTaken) {
  const TempDir parent = TempDir::create();
  testkit::create_directories(parent.path() / "taken");
  // Two collisions and then a free name, so calls ends at 3. A fourth call would read past the
  // array.
  const char* names[] = {"taken", "taken", "fresh"};
  int calls = 0;
  const fs::path made =
      detail::create_unique_directory(parent.path(), [&] { return std::string(names[calls++]); });
  EXPECT_EQ(made, parent.path() / "fresh");
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(fs::is_directory(made));
}

TEST(TempDirTest, GivesUpWhenEveryNameIsTaken) {
  const TempDir parent = TempDir::create();
  testkit::create_directories(parent.path() / "taken");
  try {
    // The name never varies, so every permitted attempt is used up before the error is thrown.
    detail::create_unique_directory(parent.path(), [] { return std::string("taken"); });
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), "AlreadyExists");
  }
}

TEST(TempDirTest, OtherErrorsAreNotRetried) {
  const TempDir parent = TempDir::create();
  int calls = 0;
  try {
    TempDir::create_in(parent.path() / "missing");
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), kFacts.missing_parent.kind) << error.what();
    EXPECT_EQ(error.code(), kFacts.missing_parent.code) << error.what();
  }
  // The missing parent is not a collision, so the first name, "1", already ends the search and the
  // counter stays at 1.
  EXPECT_THROW(detail::create_unique_directory(parent.path() / "missing",
                                               [&] { return std::to_string(++calls); }),
               OsError);
  EXPECT_EQ(calls, 1);
}

TEST(TempDirTest, ConcurrentCreationGivesDistinctDirectories) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 32;
  std::vector<std::vector<TempDir>> made(kThreads);
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own element of the presized outer vectors, so no lock is needed.
    // The index is captured by value because the loop goes on changing t.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        made[t].push_back(TempDir::create());
        names[t].push_back(detail::random_temp_name());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Sets drop duplicates, so their sizes reach the full total only if no two threads, and no two
  // rounds of one thread, produced the same value.
  std::set<fs::path> paths;
  std::set<std::string> drawn;
  for (int t = 0; t < kThreads; ++t) {
    for (const TempDir& dir : made[t]) {
      EXPECT_TRUE(fs::is_directory(dir.path()));
      paths.insert(dir.path());
    }
    for (const std::string& name : names[t]) {
      EXPECT_TRUE(is_temp_name(name)) << name;
      drawn.insert(name);
    }
  }
  // 16 threads times 32 rounds make 512. With 62^6, about 57 billion, possible names, a chance
  // repeat among 512 draws has odds of roughly two in a million.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Threads drawing from one generator seeded alike would repeat each other's names.
  EXPECT_EQ(drawn.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace testkit::test
