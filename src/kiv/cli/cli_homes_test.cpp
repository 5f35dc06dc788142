// kiv in homes as users have them: reached through links above kiv's data, and refusing a link
// at kiv's own names (the spool, a perch, an inbox), whose target it must never touch.
#include "kiv/cli/cli_homes_test.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "kiv/os/files.h"
#include "kiv/store/spool.h"

namespace kiv::homes {
namespace {

using Json = nlohmann::json;

// Runs kiv in temporary homes that contain symbolic links and compares its exit code, output and
// the files behind each link with what is expected. A link above kiv's data has to be transparent,
// while a link in place of kiv's own spool, perch or inbox has to be refused. The refusal tests
// first let the fixture lay real data, then put a link at the name and run one command, so
// following the link would find something to read or change. Case structs feed the parameterized
// suites, and tests skip where links cannot be made.
struct LinkedHomeCase {
  const char* name;
  bool through_qel_home;  // QEL_HOME is set, itself below the link
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// failures; without it a struct is dumped as raw bytes.
void PrintTo(const LinkedHomeCase& c, std::ostream* os) { *os << c.name; }

class LinkedHomeTest : public HomesTest, public ::testing::WithParamInterface<LinkedHomeCase> {};

// /home -> /var/home and linked network homes: every command works through the link.
TEST_P(LinkedHomeTest, WholeRoundWorksThroughASymlinkedHome) {
  fs::create_directories(root() / "real");
  if (!testing::make_symlink(root() / "real", root() / "link")) GTEST_SKIP() << "no symlinks here";
  // This replaces the home set by the fixture's constructor and has to come before the first kiv
  // run, so that registration too passes through the link.
  home_ = root() / "link";
  if (GetParam().through_qel_home) qel_home_ = home_ / ".qel";

  register_agent("alpha", "s-linked");
  ProgramRun run = kiv({"deliver", "alpha", "bob"}, "first through the link");
  ASSERT_EQ(run.code, 0) << run.err;
  run = hook("hook-check", "s-linked");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("first through the link"), std::string::npos) << run.out;

  // The hook has already taken the first message, so poll needs one of its own; two sent and two
  // taken gives the pending count of 0 below.
  run = kiv({"deliver", "alpha", "bob"}, "second through the link");
  ASSERT_EQ(run.code, 0) << run.err;
  run = kiv({"poll", "alpha"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("second through the link"), std::string::npos) << run.out;

  run = kiv({"list", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Parsing the whole output as one document works because a single agent is registered; a second
  // line of JSON would make the parse throw.
  const Json row = Json::parse(run.out);
  EXPECT_EQ(row["name"], "alpha");
  EXPECT_EQ(row["pending"], 0);
  // Looked up by the real path, which shows that the data landed behind the link. Both cases lead
  // here, since link/.qel is the same folder with or without QEL_HOME.
  EXPECT_TRUE(fs::exists(root() / "real" / ".qel" / "kivery" / "alpha" / "spool.db"));
}

INSTANTIATE_TEST_SUITE_P(Homes, LinkedHomeTest,
                         ::testing::Values(LinkedHomeCase{"HomeOnly", false},
                                           LinkedHomeCase{"QelHomeBelowTheLink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomesTest, SymlinkedSpoolIsRefusedAndItsTargetLeftAlone) {
  register_agent("alpha", "s-spool");
  const fs::path target = root() / "elsewhere.db";
  // The target is a sound spool with a pending row, so a kiv that followed the link would have a
  // message to hand over.
  testing::seed_spool(target, "mallory", "planted row", 0, 0);
  if (!testing::make_symlink(target, perch("alpha") / "spool.db")) GTEST_SKIP() << "no symlinks";

  const ProgramRun deliver = kiv({"deliver", "alpha", "bob"}, "not for the target");
  EXPECT_EQ(deliver.code, 1);
  EXPECT_EQ(deliver.err,
            fmt::format("kiv: spool {} is a symbolic link, and kiv never follows a link at its "
                        "own files; remove it\n",
                        path_text(perch("alpha") / "spool.db")));
  const ProgramRun check = hook("hook-check", "s-spool");
  // A hook reports the refusal on stderr with the same line as deliver, yet exits 0, where deliver
  // exits 1.
  EXPECT_EQ(check.code, 0);
  EXPECT_TRUE(testing::hands_nothing_over(check.out)) << check.out;
  EXPECT_EQ(check.err, deliver.err);
  // One pending row and no delivered one rule out both mistakes: a followed deliver would make it
  // two pending, a followed hook-check would move the row to delivered.
  EXPECT_EQ(testing::count_rows(target, 0), 1) << "the planted row stays pending";
  EXPECT_EQ(testing::count_rows(target, 1), 0);
}

// Chooses which directory the test swaps for a link: the agent's whole perch, or just the inbox
// inside it.
enum class LinkAt { kPerch, kInbox };

struct LinkedDirCase {
  const char* name;
  LinkAt at;
  std::vector<std::string> args;  // the hooks read the session from the payload
  int code;
};

void PrintTo(const LinkedDirCase& c, std::ostream* os) { *os << c.name; }

class LinkedDirTest : public HomesTest, public ::testing::WithParamInterface<LinkedDirCase> {};

// A perch or an inbox that is a link is refused by every command: nothing in its target is read,
// handed over or removed.
TEST_P(LinkedDirTest, IsRefusedAndItsTargetKept) {
  const LinkedDirCase& c = GetParam();
  register_agent("alpha", "s-dir");
  const fs::path link = c.at == LinkAt::kPerch ? perch("alpha") : perch("alpha") / "inbox";
  const fs::path target = root() / "elsewhere";
  // Moving the real directory gives the target the contents kiv laid itself and frees the name for
  // the link.
  fs::rename(link, target);
  if (!testing::make_symlink(target, link)) GTEST_SKIP() << "no symlinks here";
  // The message has to lie where a followed link would lead kiv: for kPerch that is
  // elsewhere/inbox, for kInbox elsewhere is itself the inbox.
  const fs::path planted =
      (c.at == LinkAt::kPerch ? target / "inbox" : target) / "1000000000000000000-99999.msg";
  testing::write_bytes(planted, "__REPLY_TO__:mallory\nfrom the link's target");

  // With position 0, rfind tests just the prefix: "hook-check" gives 0, "poll" gives npos.
  const bool is_hook = c.args.front().rfind("hook-", 0) == 0;
  // Commands get the session from the environment instead, which the register case relies on, as
  // it passes no --session.
  const ProgramRun run = is_hook ? hook(c.args.front(), "s-dir")
                                 : kiv(c.args, "a message", {{"KIV_SESSION_ID", "s-dir"}});
  EXPECT_EQ(run.code, c.code);
  EXPECT_TRUE(is_hook ? testing::hands_nothing_over(run.out) : run.out.empty()) << run.out;
  EXPECT_EQ(run.err, fmt::format("kiv: {} is a symbolic link, and kiv never follows a link at its "
                                 "own directories; replace it with a directory\n",
                                 path_text(link)));
  EXPECT_EQ(testing::read_bytes(planted), "__REPLY_TO__:mallory\nfrom the link's target");
  EXPECT_FALSE(fs::exists(target / "spool.db"));
  EXPECT_FALSE(fs::exists(target / ".idle-ready"));
}

INSTANTIATE_TEST_SUITE_P(
    Homes, LinkedDirTest,
    ::testing::Values(LinkedDirCase{"PerchHookCheck", LinkAt::kPerch, {"hook-check"}, 0},
                      LinkedDirCase{"PerchHookIdle", LinkAt::kPerch, {"hook-idle"}, 0},
                      LinkedDirCase{"PerchPoll", LinkAt::kPerch, {"poll", "alpha"}, 1},
                      LinkedDirCase{"PerchDeliver", LinkAt::kPerch, {"deliver", "alpha", "bob"}, 1},
                      LinkedDirCase{"PerchRegister", LinkAt::kPerch, {"register", "alpha"}, 1},
                      LinkedDirCase{"InboxHookCheck", LinkAt::kInbox, {"hook-check"}, 0},
                      LinkedDirCase{"InboxPoll", LinkAt::kInbox, {"poll", "alpha"}, 1},
                      LinkedDirCase{
                          "InboxDeliver", LinkAt::kInbox, {"deliver", "alpha", "bob"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinkedPerchCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* before;  // what the line says before the refusal
};

void PrintTo(const LinkedPerchCase& c, std::ostream* os) { *os << c.name; }

class LinkedPerchTest : public HomesTest, public ::testing::WithParamInterface<LinkedPerchCase> {};

// Whatever the command, a linked perch is refused before anything in its target is read or
// written: a message there is not shown, its spool not set aside, its registration not rewritten.
TEST_P(LinkedPerchTest, IsRefusedBeforeItsTargetIsReadOrWritten) {
  const LinkedPerchCase& c = GetParam();
  const fs::path link = lay_perch("alpha", "s-held", 999'999'999);
  const fs::path target = root() / "elsewhere";
  // Seeded while the perch is still a real directory, so the spool moves to the target with the
  // rename.
  testing::seed_spool(link / "spool.db", "mallory", "kept in the target", 0, 0);
  fs::rename(link, target);
  if (!testing::make_symlink(target, link)) GTEST_SKIP() << "no symlinks here";
  // Untouched for two days, so that prune would take it.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // The "." entry ages the directory itself. The names must all exist, because this overload of
  // last_write_time throws on a missing path.
  for (const char* name : {"info.json", "ready", "spool.db", "inbox", "."}) {
    fs::last_write_time(target / name, old);
  }
  const std::string info = testing::read_bytes(target / "info.json");
  const std::string spool = testing::read_bytes(target / "spool.db");

  // The exported session is the one alpha's perch holds, so registering beta under it has to deal
  // with the linked perch; that case still exits 0.
  const ProgramRun run = kiv(c.args, {}, {{"KIV_SESSION_ID", "s-held"}});
  EXPECT_EQ(run.code, c.code) << run.out;
  EXPECT_EQ(run.out.find("kept in the target"), std::string::npos) << run.out;
  // For prune the prefix gives "kiv: kept alpha: <path> is a symbolic link"; for the other cases
  // it is empty and the path follows "kiv: " directly.
  EXPECT_EQ(run.err, fmt::format("kiv: {}{} is a symbolic link, and kiv never follows a link at "
                                 "its own directories; replace it with a directory\n",
                                 c.before, path_text(link)));
  EXPECT_EQ(testing::read_bytes(target / "info.json"), info);
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
  // databases.
  EXPECT_TRUE(testing::read_bytes(target / "spool.db") == spool) << "the target's spool changed";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, hence the sort. The exact list also catches additions,
  // such as a journal or a spool set aside.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"inbox", "info.json", "ready", "spool.db"}));
  // Refusing includes leaving the link itself, which unregister --force or prune could otherwise
  // have removed in place of the perch.
  EXPECT_TRUE(fs::is_symlink(link));
}

INSTANTIATE_TEST_SUITE_P(
    Homes, LinkedPerchTest,
    ::testing::Values(LinkedPerchCase{"Show", {"show", "alpha", "1"}, 1, ""},
                      LinkedPerchCase{
                          "ResetSpoolForce", {"reset-spool", "alpha", "--force"}, 1, ""},
                      LinkedPerchCase{"Unregister", {"unregister", "alpha", "--force"}, 1, ""},
                      LinkedPerchCase{"Prune", {"prune", "--older-than", "1"}, 2, "kept alpha: "},
                      LinkedPerchCase{"RegisterTakingItsSession", {"register", "beta"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::homes
