// ensure_private_dir against what a home may hold at one of kiv's directory names.
#include "kiv/os/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "kiv/base/error.h"
#include "kiv/base/notices.h"
#include "kiv/os/files.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// What stands at the path before the call; for kLinkToOpenDir the 0775 mode is on the link's
// target.
enum class Found { kNothing, kOpenDir, kPrivateDir, kLinkToOpenDir, kFile, kSharedDir };

// One starting state, one call and what must hold after it. When `refused` is set the call returns
// nothing, so `present_after` goes unchecked. An empty `mode` skips the mode check, and for
// kNothing the path must then still be absent.
struct DirCase {
  const char* name;
  Found found;
  AtLink links;
  bool create;
  bool present_after;            // what ensure_private_dir returns
  std::optional<unsigned> mode;  // of the directory (or the link's target) afterwards
  bool refused;                  // throws kiv::Error with kRefused
  bool noticed;                  // a notice names the path
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

// Refusals that list a mode also prove that nothing was changed first: the shared directory starts
// at 01777 and must still be 01777, and the refused link's target keeps its 0775.
const DirCase kCases[] = {
    {"AbsentLeftAbsent", Found::kNothing, AtLink::kRefuse, false, false, std::nullopt, false,
     false},
    {"AbsentCreatedPrivate", Found::kNothing, AtLink::kRefuse, true, true, 0700, false, false},
    {"OpenDirMadePrivate", Found::kOpenDir, AtLink::kRefuse, false, true, 0700, false, true},
    {"PrivateDirUntouched", Found::kPrivateDir, AtLink::kRefuse, true, true, 0700, false, false},
    {"LinkRefusedAtKivsOwnName", Found::kLinkToOpenDir, AtLink::kRefuse, true, false, 0775, true,
     false},
    {"LinkFollowedAboveThePerches", Found::kLinkToOpenDir, AtLink::kFollow, false, true, 0700,
     false, true},
    {"FileRefused", Found::kFile, AtLink::kFollow, true, false, std::nullopt, true, false},
    {"SharedDirLikeTmpRefusedAndKeptOpen", Found::kSharedDir, AtLink::kFollow, false, false, 01777,
     true, false},
};

class PrivateDirTest : public ::testing::TestWithParam<DirCase> {
 protected:
  void TearDown() override { take_notices(); }
  testkit::TempDir dir_ = testkit::TempDir::create();
};

TEST_P(PrivateDirTest, LeavesOnlyAPrivateDirectoryOfOurs) {
  const DirCase& c = GetParam();
  const fs::path path = dir_.path() / "kivery";
  const fs::path target = dir_.path() / "target";
  switch (c.found) {
    case Found::kNothing:
      break;
    case Found::kOpenDir:
      fs::create_directory(path);
      // Set in a second step because the mode create_directory gives passes through the umask, and
      // the notice check below needs exactly 0775.
      fs::permissions(path, static_cast<fs::perms>(0775));
      break;
    case Found::kPrivateDir:
      fs::create_directory(path);
      fs::permissions(path, fs::perms::owner_all);
      break;
    case Found::kLinkToOpenDir:
      fs::create_directory(target);
      fs::permissions(target, static_cast<fs::perms>(0775));
      fs::create_directory_symlink(target, path);
      break;
    case Found::kFile:
      testing::write_bytes(path, "");
      break;
    case Found::kSharedDir:
      fs::create_directory(path);
      fs::permissions(path, static_cast<fs::perms>(01777));
      break;
  }
  take_notices();
  // With nothing masked away, the 0700 expected of AbsentCreatedPrivate has to come from the mode
  // kiv sets. The umask belongs to the whole process, so the old one goes back before the checks.
  const mode_t old_mask = ::umask(0);  // whatever the umask lets through, kiv sets the mode
  bool present = false;
  std::optional<Error> error;
  try {
    present = ensure_private_dir(path, c.links, c.create);
  } catch (const Error& e) {
    error = e;
  }
  ::umask(old_mask);

  EXPECT_EQ(error.has_value(), c.refused) << (error ? error->what() : "");
  if (error) {
    EXPECT_EQ(error->code(), ExitCode::kRefused);
    EXPECT_NE(std::string(error->what()).find(path_text(path)), std::string::npos);
  } else {
    EXPECT_EQ(present, c.present_after);
  }
  if (c.mode) {
    // status() follows links, so a link case reads its target: 0775 when the link was refused,
    // 0700 when it was followed.
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), *c.mode);
  } else if (c.found == Found::kNothing) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
  const auto notices = take_notices();
  EXPECT_EQ(notices.has_value(), c.noticed) << notices.value_or("");
  if (notices) {
    // A followed link is named with where kiv acted.
    const std::string shown = c.found == Found::kLinkToOpenDir
                                  ? path_text(path) + " (a link to " + path_text(target) + ")"
                                  : path_text(path);
    // The old mode can be fixed here because both cases that expect a notice start from 0775.
    EXPECT_NE(notices->find(shown + " (was 0775)"), std::string::npos) << *notices;
  }
}

// The case's name ends the test's name, as in
// Kinds/PrivateDirTest.LeavesOnlyAPrivateDirectoryOfOurs/FileRefused, so it must be unique and
// free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Kinds, PrivateDirTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Of five notes three survive: the repeated path and the repeated sentence are dropped, the two
// paths share one clause in the order they came, and the plain note follows after a semicolon.
TEST(NoticesTest, OneLineWithEachPathOnceThenNothing) {
  take_notices();
  note_made_private("/h/.qel", "0755");
  note_made_private("/h/.qel/kivery", "0775");
  note_made_private("/h/.qel", "0755");
  note("left /h/x alone");
  note("left /h/x alone");
  EXPECT_EQ(take_notices(),
            "other users could reach /h/.qel (was 0755), /h/.qel/kivery (was 0775): made private "
            "(0700); left /h/x alone");
  EXPECT_EQ(take_notices(), std::nullopt);
}

// Windows has no mode bits: the notice names none, neither the old nor the new.
TEST(NoticesTest, WithoutModeBitsNoModeIsNamed) {
  take_notices();
  note_made_private("C:\\h\\.qel", "");
  EXPECT_EQ(take_notices(),
            "other users could reach C:\\h\\.qel (was open to other users): made private (owner "
            "only)");
}

}  // namespace
}  // namespace kiv
