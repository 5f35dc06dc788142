// kiv's data stays private on a machine with other users: made 0700/0600 whatever the umask,
// directories left open by others (or by a umask such as 002) made private with one notice,
// and nothing another user owns is trusted. Changing owners needs root; those tests say why
// they skip without it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv/cli/cli_homes_test.h"
#include "kiv/os/files.h"
#include "kiv/store/spool.h"
#include "kiv/testing/file_status_posix.h"

namespace kiv::homes {
namespace {

constexpr uid_t kNobody = 65534;

using testing::mode_of;
using testing::stat_of;

// Sets the process's umask for one test (kiv inherits it) and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

void chown_or_fail(const fs::path& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0)
      << path << ": " << std::strerror(errno);
}

class UmaskTest : public HomesTest, public ::testing::WithParamInterface<mode_t> {};

// Every directory kiv makes is 0700 and every file 0600, whatever the umask lets through.
TEST_P(UmaskTest, EverythingKivMakesIsPrivate) {
  const ScopedUmask mask(GetParam());
  register_agent("alpha", "s-umask");
  ASSERT_EQ(kiv({"deliver", "alpha", "bob"}, "one").code, 0);
  ASSERT_EQ(kiv({"deliver", "alpha", "bob"}, "two").code, 0);  // .has-messages stays up
  const ProgramRun idle = hook("hook-idle", "s-umask");
  EXPECT_EQ(idle.err, "");
  fs::remove(kivery() / ".session-cache");
  const ProgramRun check = hook("hook-check", "s-umask");  // rewrites the cache, lowers .idle
  EXPECT_EQ(check.err, "");
  ASSERT_EQ(kiv({"deliver", "alpha", "bob"}, "three").code, 0);
  ASSERT_EQ(hook("hook-idle", "s-umask").code, 0);

  std::vector<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(data_home())) {
    const unsigned want = entry.is_directory() ? 0700 : 0600;
    EXPECT_EQ(mode_of(entry.path()), want)
        << fmt::format("{:o} {}", mode_of(entry.path()), entry.path().string());
    seen.push_back(fs::relative(entry.path(), data_home()).string());
  }
  EXPECT_EQ(mode_of(data_home()), 0700u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "kivery", "kivery/.lookup", "kivery/.lookup/generation",
                "kivery/.registration-lock", "kivery/.session-cache", "kivery/alpha",
                "kivery/alpha/.has-messages", "kivery/alpha/.idle-ready", "kivery/alpha/inbox",
                "kivery/alpha/info.json", "kivery/alpha/ready", "kivery/alpha/spool.db"}));
}

INSTANTIATE_TEST_SUITE_P(Homes, UmaskTest, ::testing::Values(022, 002, 0, 077),
                         [](const auto& info) { return fmt::format("Umask{:03o}", info.param); });

// Laid by hand as the integration suite lays it (every directory open to the group and the
// world): the next run makes them private, says so once, and works as before.
TEST_F(HomesTest, OpenDirectoriesAreMadePrivateWithOneNotice) {
  const fs::path alpha = perch("alpha");
  lay_perch("alpha", "s-open", 1);
  testing::seed_spool(alpha / "spool.db", "friend", "still delivered", 0, 0);
  const std::vector<fs::path> dirs{data_home(), kivery(), alpha, alpha / "inbox"};
  for (const auto& dir : dirs) fs::permissions(dir, static_cast<fs::perms>(0775));

  const ProgramRun first = hook("hook-check", "s-open");
  EXPECT_EQ(first.code, 0);
  EXPECT_NE(first.out.find("still delivered"), std::string::npos) << first.out;
  const auto lines = lines_of(first.err);
  ASSERT_EQ(lines.size(), 1u) << first.err;
  EXPECT_EQ(lines[0].rfind("kiv: other users could reach ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("made private (0700)"), std::string::npos) << lines[0];
  for (const auto& dir : dirs) {
    EXPECT_NE(lines[0].find(path_text(dir) + " (was 0775)"), std::string::npos) << lines[0];
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }

  ASSERT_EQ(kiv({"deliver", "alpha", "bob"}, "after").code, 0);
  const ProgramRun second = hook("hook-check", "s-open");
  EXPECT_EQ(second.err, "") << "nothing left to make private";
  EXPECT_NE(second.out.find("after"), std::string::npos) << second.out;
}

// A hook prints one line at most: a failure carries the notice with it.
TEST_F(HomesTest, AHookFailureAndANoticeShareOneLine) {
  lay_perch("alpha", "s-open", 1);
  fs::permissions(kivery(), static_cast<fs::perms>(0755));
  const ProgramRun run = hook("hook-check", "s-unknown");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, fmt::format("kiv: no agent is registered for session 's-unknown' (also: "
                                 "other users could reach {} (was 0755): made private (0700))\n",
                                 path_text(kivery())));
  EXPECT_EQ(mode_of(kivery()), 0700u);
}

struct OneLineCase {
  const char* name;
  const char* hook;
  const char* payload;
  const char* agent;  // KIV_AGENT
  const char* said;   // the hook's own problem, before the notice
};

void PrintTo(const OneLineCase& c, std::ostream* os) { *os << c.name; }

class HookLineTest : public HomesTest, public ::testing::WithParamInterface<OneLineCase> {};

// Whatever else a hook has to say, a home it made private adds to the same line.
TEST_P(HookLineTest, AProblemAndANoticeShareOneLine) {
  const OneLineCase& c = GetParam();
  const fs::path alpha = lay_perch("alpha", "s-open", 999'999'999);
  testing::write_inbox_file(alpha, "1000000000000000001", "__REPLY_TO__:bob\nwaiting");
  fs::permissions(kivery(), static_cast<fs::perms>(0755));
  const ProgramRun run = kiv({c.hook}, c.payload, {{"KIV_AGENT", c.agent}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, fmt::format("kiv: {} (also: other users could reach {} (was 0755): made "
                                 "private (0700))\n",
                                 c.said, path_text(kivery())));
  EXPECT_EQ(mode_of(kivery()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, HookLineTest,
    ::testing::Values(
        OneLineCase{"PreToolUseWithAMessageWaiting", "hook-check",
                    R"({"session_id":"s-open","hook_event_name":"PreToolUse"})", "",
                    "messages for alpha stay pending: a PreToolUse hook cannot hand them over (run "
                    "hook-check on PostToolUse, PostToolUseFailure or UserPromptSubmit)"},
        OneLineCase{"SessionStartTakingASession", "hook-start",
                    R"({"session_id":"s-open","hook_event_name":"SessionStart"})", "beta",
                    "session s-open moves from agent alpha to agent beta"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs root to give a file away; skips (saying so) otherwise.
class ForeignTest : public HomesTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    register_agent("alpha", "s-foreign");
  }
};

struct ForeignDirCase {
  const char* name;
  int depth;  // 0: data home, 1: kivery, 2: perch, 3: inbox
};

void PrintTo(const ForeignDirCase& c, std::ostream* os) { *os << c.name; }

class ForeignDirTest : public ForeignTest, public ::testing::WithParamInterface<ForeignDirCase> {};

// A directory of kiv's that another user owns is refused with the way out; the hook still exits
// 0 and hands nothing over, deliver queues nothing.
TEST_P(ForeignDirTest, IsRefusedNamingThePathAndTheFix) {
  ASSERT_EQ(kiv({"deliver", "alpha", "bob"}, "waiting").code, 0);
  const fs::path dirs[] = {data_home(), kivery(), perch("alpha"), perch("alpha") / "inbox"};
  const fs::path& foreign = dirs[GetParam().depth];
  chown_or_fail(foreign, kNobody);
  const std::string refusal = fmt::format(
      "kiv: {} belongs to another user (uid {}); remove it or set QEL_HOME to a "
      "directory of your own\n",
      path_text(foreign), kNobody);

  const ProgramRun check = hook("hook-check", "s-foreign");
  EXPECT_EQ(check.code, 0);
  EXPECT_TRUE(testing::hands_nothing_over(check.out)) << check.out;
  EXPECT_EQ(check.err, refusal);
  const ProgramRun deliver = kiv({"deliver", "alpha", "bob"}, "another");
  EXPECT_EQ(deliver.code, 1);
  EXPECT_EQ(deliver.err, refusal);
  EXPECT_EQ(testing::count_rows(perch("alpha") / "spool.db", 0), 1);
  EXPECT_EQ(stat_of(foreign).st_uid, kNobody);
}

INSTANTIATE_TEST_SUITE_P(Homes, ForeignDirTest,
                         ::testing::Values(ForeignDirCase{"DataHome", 0},
                                           ForeignDirCase{"Kivery", 1}, ForeignDirCase{"Perch", 2},
                                           ForeignDirCase{"Inbox", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A planted __REPLY_TO__ line could speak for any sender: another user's inbox file is never
// handed over, and stays where it is.
TEST_F(ForeignTest, AnotherUsersInboxFileIsLeftWithANotice) {
  const fs::path alpha = perch("alpha");
  testing::write_inbox_file(alpha, "1000000000000000001", "__REPLY_TO__:bob\nfrom bob");
  const fs::path planted =
      testing::write_inbox_file(alpha, "1000000000000000002", "__REPLY_TO__:boss\nplanted");
  chown_or_fail(planted, kNobody);

  const ProgramRun check = hook("hook-check", "s-foreign");
  EXPECT_EQ(check.code, 0);
  EXPECT_NE(check.out.find("from bob"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("planted"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("boss"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, fmt::format("kiv: left {} in the inbox: another user (uid {}) owns it, and "
                                   "kiv hands over only files of its own user\n",
                                   path_text(planted), kNobody));
  EXPECT_EQ(testing::read_bytes(planted), "__REPLY_TO__:boss\nplanted");

  const ProgramRun poll = kiv({"poll", "alpha"});
  EXPECT_EQ(poll.code, 3) << "nothing of ours waits";
  EXPECT_EQ(poll.err, check.err);
}

// A session cache that another user owns is not read; the next lookup rebuilds it as ours.
TEST_F(ForeignTest, AnotherUsersSessionCacheIsIgnored) {
  const fs::path cache = kivery() / ".session-cache";
  testing::write_bytes(cache, R"({"s-foreign":"alpha"})");
  chown_or_fail(cache, kNobody);

  const ProgramRun check = hook("hook-check", "s-foreign");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(stat_of(cache).st_uid, ::geteuid()) << "rewritten from the perches, not trusted";
  EXPECT_EQ(mode_of(cache), 0600u);
}

// The same rule seen from an unprivileged user: a perch root left in nobody's home is refused
// (its owner is uid 0 there).
TEST_F(ForeignTest, AsAnUnprivilegedUserARootOwnedPerchIsRefused) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run kiv as nobody";
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator();
       ++it) {
    chown_or_fail(it->path(), kNobody);
  }
  chown_or_fail(root(), kNobody);
  const fs::path alpha = perch("alpha");
  chown_or_fail(alpha, 0);
  fs::permissions(alpha, static_cast<fs::perms>(0755));  // nobody may look, not write
  const ProgramRun as_nobody =
      run("/usr/bin/setpriv",
          {"--reuid=65534", "--regid=65534", "--clear-groups", KIV_EXECUTABLE, "hook-check"},
          "{\"session_id\":\"s-foreign\"}", {{"KIV_SESSION_ID", "s-foreign"}});
  EXPECT_EQ(as_nobody.code, 0);
  EXPECT_TRUE(testing::hands_nothing_over(as_nobody.out)) << as_nobody.out;
  EXPECT_EQ(as_nobody.err, fmt::format("kiv: {} belongs to another user (uid 0); remove it or set "
                                       "QEL_HOME to a directory of your own\n",
                                       path_text(alpha)));
}

// QEL_HOME in a shared directory, where anyone may make the name first: a link there that another
// user made is refused and the directory it names is left as it was. A link of the user's own, or
// one in a directory only the user may write to, is followed, and its notice names where kiv
// acted.
TEST_F(ForeignTest, ALinkPlantedInASharedDirectoryIsNeverFollowed) {
  struct Case {
    const char* what;
    unsigned dir_mode;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky dir open to all", 01777, kNobody, false},
      {"another user's link in a dir the group may write", 0775, kNobody, false},
      {"the user's own link in a sticky dir open to all", 01777, ::geteuid(), true},
      {"another user's link in a dir only the user may write", 0755, kNobody, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path shared = root() / fmt::format("pub{}", n);
    const fs::path victim = root() / fmt::format("victim{}", n++);
    fs::create_directories(shared);
    fs::permissions(shared, static_cast<fs::perms>(c.dir_mode));
    fs::create_directories(victim);
    fs::permissions(victim, static_cast<fs::perms>(0755));
    qel_home_ = shared / "qel";
    fs::create_directory_symlink(victim, *qel_home_);
    chown_or_fail(*qel_home_, c.link_owner);

    const ProgramRun run = kiv({"register", "beta", "--session", "s-pub"});
    if (c.followed) {
      EXPECT_EQ(run.code, 0) << c.what << ": " << run.err;
      EXPECT_NE(run.err.find(fmt::format("{} (a link to {}) (was 0755)", path_text(*qel_home_),
                                         path_text(victim))),
                std::string::npos)
          << c.what << ": " << run.err;
      EXPECT_EQ(mode_of(victim), 0700u) << c.what;
    } else {
      EXPECT_EQ(run.code, 1) << c.what;
      EXPECT_EQ(run.err,
                fmt::format("kiv: {} is a symbolic link to {} that another user (uid {}) made in "
                            "{}, which others may write to; kiv will not follow it: remove it or "
                            "set QEL_HOME to a directory of your own\n",
                            path_text(*qel_home_), path_text(victim), kNobody, path_text(shared)))
          << c.what;
      EXPECT_EQ(mode_of(victim), 0755u) << c.what << ": left as it was";
      EXPECT_TRUE(fs::is_empty(victim)) << c.what << ": nothing written there";
    }
  }
}

}  // namespace
}  // namespace kiv::homes
