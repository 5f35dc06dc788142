/*
 * Runs the file helpers against real files in a temporary directory and checks what is left on
 * disk as well as what they return or throw. The tests cover atomic replacement, reads that tell
 * absence from emptiness, UTF-8 names, private directories, and renames and removals. Cases that
 * need a symbolic link are skipped or reduced where none can be made.
 */
#include "kiv/os/files.h"

#include <gtest/gtest.h>

#include <vector>

#include "kiv/base/error.h"
#include "kiv/os/os.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees another's files.
  testkit::TempDir dir_ = testkit::TempDir::create();
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTempFile) {
  const auto path = dir_.path() / "info.json";
  testing::write_bytes(path, "old");
  write_file_atomic(path, "new bytes");
  EXPECT_EQ(testing::read_bytes(path), "new bytes");
  // Counting every entry also catches a leftover temp file, whatever its name.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

// The temp file goes beside the target, so a missing parent already fails the first write. The
// system's error must arrive as kiv's Error.
TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsWithoutLeftovers) {
  EXPECT_THROW(write_file_atomic(dir_.path() / "missing" / "x", "bytes"), Error);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(FilesTest, AtomicWriteReplacesALinkNotItsTarget) {
  const auto outside = dir_.path() / "outside";
  testing::write_bytes(outside, "keep");
  const auto link = dir_.path() / "settings.json";
  if (!testing::make_symlink(outside, link))
    GTEST_SKIP() << "cannot create a symbolic link here (MinGW's std::filesystem has none; Wine 8 "
                    "makes none)";
  // The final rename replaces the name itself, so the link gives way to a plain file and its
  // target is not written.
  write_file_atomic(link, "new");
  EXPECT_EQ(testing::read_bytes(outside), "keep");
  EXPECT_EQ(testing::read_bytes(link), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST_F(FilesTest, ReadIfPresentTellsAbsentFromEmpty) {
  EXPECT_FALSE(read_file_if_present(dir_.path() / "absent").has_value());
  testing::write_bytes(dir_.path() / "empty", "");
  // An empty file gives an engaged optional holding an empty string, which callers can tell from
  // nullopt.
  EXPECT_EQ(read_file_if_present(dir_.path() / "empty"), std::string());
}

TEST_F(FilesTest, Utf8PathsRoundTrip) {
  // Holds a two-byte and a three-byte character, 9 bytes in all. The write also carries the name
  // through the temp file's name.
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5";
  const auto path = dir_.path() / utf8_path(name);
  write_file_atomic(path, "x");
  EXPECT_EQ(path_text(path.filename()), name);
  EXPECT_TRUE(path_exists(path));
}

// Sizes around the read chunk, so a lost or doubled tail shows.
TEST_F(FilesTest, TryReadFileReturnsEveryByte) {
  // The chunk is 65536 bytes: 65535 ends in a short read, 65537 leaves one byte for a second, and
  // 300000 takes four full chunks and 37856 bytes more.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{65537}, std::size_t{300000}}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size, so swapped or
    // repeated chunks show: the first starts with 0, the second with 175.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    testing::write_bytes(dir_.path() / "file", bytes);
    EXPECT_EQ(try_read_file(dir_.path() / "file"), bytes) << size;
  }
}

TEST_F(FilesTest, TryReadFileGivesNothingForAbsenceOrADirectory) {
  EXPECT_EQ(try_read_file(dir_.path() / "absent"), std::nullopt);
  // On POSIX a directory can open as a stream and fail only when read, so this reaches the later
  // checks.
  EXPECT_EQ(try_read_file(dir_.path()), std::nullopt);
}

TEST_F(FilesTest, RemoveIfPresentRefusesADirectoryAndKeepsIt) {
  // Left empty on purpose: that is the case in which std::filesystem::remove() would succeed.
  std::filesystem::create_directory(dir_.path() / ".has-messages");
  EXPECT_THROW(remove_if_present(dir_.path() / ".has-messages"), Error);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / ".has-messages"));
}

TEST_F(FilesTest, RemoveIfPresentToleratesAbsence) {
  EXPECT_NO_THROW(remove_if_present(dir_.path() / "absent"));
  testing::write_bytes(dir_.path() / "marker", "");
  remove_if_present(dir_.path() / "marker");
  EXPECT_FALSE(path_exists(dir_.path() / "marker"));
}

// What is at a name before make_private_dir: only a directory (never a link to one) will do, and
// the refusal names the path.
TEST_F(FilesTest, MakePrivateDirTakesOnlyADirectory) {
  const auto made = dir_.path() / "made";
  make_private_dir(made);
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_FALSE(os::inspect_path(made, false).open_to_others);
  EXPECT_NO_THROW(make_private_dir(made)) << "a directory there already";
  EXPECT_TRUE(try_make_private_dir(made));

  testing::write_bytes(dir_.path() / "file", "");
  const auto link = dir_.path() / "link";
  // The second path has no parent, and only the last level is ever made.
  std::vector<std::filesystem::path> refused = {dir_.path() / "file",
                                                dir_.path() / "missing" / "below"};
  // The link points at a good directory, so it would be accepted if it were followed.
  if (testing::make_symlink(made, link)) refused.push_back(link);
  for (const auto& path : refused) {
    try {
      make_private_dir(path);
      ADD_FAILURE() << path_text(path) << ": taken";
    } catch (const Error& e) {
      // Both the failed creation and the wrong kind of entry must name the path.
      EXPECT_NE(std::string(e.what()).find(path_text(path)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(try_make_private_dir(path)) << path_text(path);
  }
}

// A rename another process won tells so apart from a failure; a tree goes with a link in it, and
// the link's target stays.
TEST_F(FilesTest, RenamesAndRemovalsSayWhatHappened) {
  testing::write_bytes(dir_.path() / "a", "x");
  EXPECT_TRUE(try_rename(dir_.path() / "a", dir_.path() / "b").done);
  // The first rename already took "a" away, just as a faster process would, so the source is found
  // missing.
  const Moved gone = try_rename(dir_.path() / "a", dir_.path() / "c");
  EXPECT_FALSE(gone.done);
  EXPECT_TRUE(gone.gone);
  EXPECT_FALSE(gone.why.empty());
  EXPECT_THROW(rename_path(dir_.path() / "a", dir_.path() / "c"), Error);

  const auto tree = dir_.path() / "tree";
  std::filesystem::create_directories(tree / "inbox");
  testing::write_bytes(tree / "inbox" / "m.txt", "text");
  // The result is ignored: without a link, the rest of the test still holds.
  testing::make_symlink(dir_.path() / "b", tree / "link");
  remove_tree(tree);
  EXPECT_FALSE(path_exists(tree));
  // "b" was the link's target, so its bytes show that the removal did not go through the link.
  EXPECT_EQ(testing::read_bytes(dir_.path() / "b"), "x");
  EXPECT_NO_THROW(remove_tree(tree)) << "absent";
  try_remove(dir_.path() / "b");
  EXPECT_FALSE(path_exists(dir_.path() / "b"));
}

}  // namespace
}  // namespace kiv
