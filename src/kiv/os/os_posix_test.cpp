// The private-storage calls of the POSIX seam, where a umask or a planted file would show.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kiv/os/os.h"
#include "kiv/testing/file_status_posix.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::os {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;

class OsPrivateTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's files.
  testkit::TempDir dir_ = testkit::TempDir::create();
};

// A umask that takes the owner's own bits must not leave kiv a file it cannot write.
TEST_F(OsPrivateTest, FilesAndDirectoriesGetTheirModeWhateverTheUmask) {
  // Under 0277 a plain mkdir would leave the directory 0500, where the owner cannot create files,
  // and a new file 0400.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path sub = dir_.path() / std::to_string(mask);
    // The umask belongs to the whole process, so the old one is put back before the checks run.
    const mode_t old = ::umask(mask);
    const bool made = create_private_dir(sub);
    create_private_file(sub / "spool.db");
    write_file_synced(sub / "info.json", "{}");
    create_marker(sub / ".has-messages");
    ::umask(old);
    EXPECT_TRUE(made);
    EXPECT_EQ(mode_of(sub), 0700u);
    for (const char* name : {"spool.db", "info.json", ".has-messages"}) {
      EXPECT_EQ(mode_of(sub / name), 0600u) << name;
    }
    EXPECT_FALSE(create_private_dir(sub)) << "exists already";
  }
}

TEST_F(OsPrivateTest, CreatePrivateFileLeavesWhatIsThere) {
  const fs::path file = dir_.path() / "spool.db";
  testing::write_bytes(file, "bytes");
  // 0644 differs from the 0600 of a new file, so a changed mode would show.
  fs::permissions(file, static_cast<fs::perms>(0644));
  create_private_file(file);
  EXPECT_EQ(testing::read_bytes(file), "bytes");
  EXPECT_EQ(mode_of(file), 0644u);
  const fs::path link = dir_.path() / "link.db";
  // The target is missing on purpose: an open that followed the link would create it.
  fs::create_symlink(dir_.path() / "absent", link);
  create_private_file(link);
  EXPECT_FALSE(fs::exists(dir_.path() / "absent")) << "a link is never followed";
}

TEST_F(OsPrivateTest, ReadNoFollowTakesOnlyRegularFiles) {
  const fs::path file = dir_.path() / "info.json";
  testing::write_bytes(file, "{\"a\":1}");
  const auto read = read_file_no_follow(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, "{\"a\":1}");
  EXPECT_TRUE(read->owned_by_user);

  fs::create_symlink(file, dir_.path() / "link");
  EXPECT_FALSE(read_file_no_follow(dir_.path() / "link"));
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_file_no_follow(dir_.path() / "fifo")) << "returns, without a writer";
  // A directory can be opened for reading, so it is the regular-file check that turns it away.
  EXPECT_FALSE(read_file_no_follow(dir_.path()));
  EXPECT_FALSE(read_file_no_follow(dir_.path() / "absent"));
}

TEST_F(OsPrivateTest, InspectSeesTheLinkOrItsTarget) {
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(dir_.path(), link);
  const PathFacts own = inspect_path(link, false);
  EXPECT_TRUE(own.exists && own.is_link && !own.is_directory);
  const PathFacts target = inspect_path(link, true);
  EXPECT_TRUE(target.exists && !target.is_link && target.is_directory);
  EXPECT_TRUE(target.owned_by_user);
  EXPECT_EQ(target.owner_text, "");
  EXPECT_FALSE(inspect_path(dir_.path() / "absent" / "deeper", false).exists);
  EXPECT_FALSE(inspect_path(dir_.path() / "link" / "file-under-nothing", true).exists);
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A write's statements allocate their pages under the spool's lock: after the prefault, half of
// it taken in page-sized pieces, as SQLite's page cache takes them, must find every page mapped.
TEST(PrefaultHeapTest, WhatIsAllocatedAfterwardTakesNoPageFault) {
  constexpr std::size_t kBytes = 1024 * 1024;
  constexpr std::size_t kPiece = 4096 + 200;
  if (!prefault_heap(kBytes)) GTEST_SKIP() << "this allocator gives back what is freed";
  std::vector<volatile char*> pieces;
  pieces.reserve(kBytes / kPiece);
  const long before = minor_faults();
  for (std::size_t taken = 0; taken + kPiece <= kBytes / 2; taken += kPiece) {
    auto* piece = static_cast<volatile char*>(std::malloc(kPiece));
    ASSERT_NE(piece, nullptr);
    piece[0] = 1;
    piece[kPiece - 1] = 1;
    pieces.push_back(piece);
  }
  const long faults = minor_faults() - before;
  for (volatile char* piece : pieces) std::free(const_cast<char*>(piece));
  // Without the prefault this takes a fault for each of its 128 pages.
  EXPECT_LT(faults, 8);
}

}  // namespace
}  // namespace kiv::os
