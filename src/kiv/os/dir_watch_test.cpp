#include "kiv/os/dir_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "testkit/platform/tempdir.h"

namespace kiv::os {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each change a delivery can make is seen by a wait that starts after it: the watch holds it
// from its construction. The long time-out is only reached when a change goes unseen.
TEST(DirectoryWatchTest, SeesEveryKindOfChangeMadeSinceItStarted) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> before;  // before the watch starts
    std::function<void(const fs::path& dir)> change;
  };
  const Case cases[] = {
      {"a file made", [](const fs::path&) {},
       [](const fs::path& dir) { write_file(dir / ".has-messages", ""); }},
      {"a file renamed in", [](const fs::path& dir) { write_file(dir / "tmp", "m"); },
       [](const fs::path& dir) { fs::rename(dir / "tmp", dir / "1.msg"); }},
      {"a file written", [](const fs::path& dir) { write_file(dir / "f", ""); },
       [](const fs::path& dir) { write_file(dir / "f", "more"); }},
      {"a file removed", [](const fs::path& dir) { write_file(dir / "f", ""); },
       [](const fs::path& dir) { fs::remove(dir / "f"); }},
  };
  for (const auto& c : cases) {
    const testkit::TempDir unwatched = testkit::TempDir::create();
    const testkit::TempDir dir = testkit::TempDir::create();
    c.before(dir.path());
    DirectoryWatch watch({unwatched.path(), dir.path()});
    c.change(dir.path());
    EXPECT_TRUE(watch.wait(std::chrono::minutes(2))) << c.what;
  }
}

// poll stops its watch ahead of a hand-over and starts it again when woken for nothing.
TEST(DirectoryWatchTest, SeesChangesAgainOnceRestarted) {
  const testkit::TempDir dir = testkit::TempDir::create();
  DirectoryWatch watch({dir.path()});
  watch.stop();
  write_file(dir.path() / "while-stopped", "");
  watch.restart();
  watch.wait(std::chrono::milliseconds(1));  // takes what stopping it left queued, if anything
  write_file(dir.path() / ".has-messages", "");
  EXPECT_TRUE(watch.wait(std::chrono::minutes(2)));
}

TEST(DirectoryWatchTest, TimesOutWhenNothingChanges) {
  const testkit::TempDir dir = testkit::TempDir::create();
  write_file(dir.path() / "f", "");
  DirectoryWatch watch({dir.path(), dir.path() / "missing"});
  EXPECT_FALSE(watch.wait(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace kiv::os
