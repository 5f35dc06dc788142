// install-hooks and uninstall-hooks against settings files a POSIX system can hold: a FIFO,
// hard links, and a home of another user that root sets up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv/cli/cli_settings_test.h"
#include "kiv/os/files.h"
#include "kiv/testing/file_status_posix.h"

namespace kiv::settings_cli {
namespace {

// Ids no account on the machine has.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

using testing::stat_of;

// Opening a FIFO to read waits for a writer: kiv looks before it opens, for both commands.
TEST_F(SettingsCliTest, AFifoAtTheSettingsPathIsRefusedAtOnce) {
  fs::create_directories(settings_file().parent_path());
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0) << std::strerror(errno);
  for (const char* command : {"install-hooks", "uninstall-hooks"}) {
    const ProgramRun run = kiv({command});
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_NE(run.err.find("is a FIFO, not a settings file"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(settings_file())));
  EXPECT_FALSE(path_exists(backup_file()));
}

// A rewrite by rename would leave the other name with the old text: refused, both unchanged.
TEST_F(SettingsCliTest, AHardLinkedSettingsFileIsRefusedAndLeftAlone) {
  const std::string original = "{\"model\":\"opus\"}\n";
  write_settings(original);
  const fs::path other = home() / "dotfiles-settings.json";
  fs::create_hard_link(settings_file(), other);
  for (const char* command : {"install-hooks", "uninstall-hooks"}) {
    const ProgramRun run = kiv({command});
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_NE(run.err.find("has 2 hard links"), std::string::npos) << run.err;
  }
  EXPECT_EQ(fs::hard_link_count(settings_file()), 2u);
  EXPECT_EQ(testing::read_bytes(other), original);
  EXPECT_FALSE(path_exists(backup_file()));
}

// Root installing for a user: the file, its backup and a file kiv makes stay the user's, with
// the mode they had.
TEST_F(SettingsCliTest, RootEditingAnotherUsersSettingsKeepsOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  write_settings("{\"model\":\"opus\"}\n");
  ASSERT_EQ(::chown(settings_file().c_str(), kUser, kGroup), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(settings_file().c_str(), 0640), 0);
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  for (const fs::path& path : {settings_file(), backup_file()}) {
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
  }
  ASSERT_EQ(kiv({"uninstall-hooks"}).code, 0);
  EXPECT_EQ(stat_of(settings_file()).st_uid, kUser);

  const fs::path fresh_dir = home() / "fresh";
  fs::create_directories(fresh_dir);
  ASSERT_EQ(::chown(fresh_dir.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(kiv({"install-hooks", "--settings", (fresh_dir / "settings.json").string()}).code, 0);
  EXPECT_EQ(stat_of(fresh_dir / "settings.json").st_uid, kUser);
  EXPECT_EQ(stat_of(fresh_dir / "settings.json").st_gid, kGroup);
}

}  // namespace
}  // namespace kiv::settings_cli
