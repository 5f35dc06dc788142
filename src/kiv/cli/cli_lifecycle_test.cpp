// kiv's life with a user, through the built executable: hooks installed and taken out again,
// agents registered, messages sent, agents taken away, and the command line's own errors.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kiv/os/files.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/settings_hooks.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/current_process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using Json = nlohmann::json;

#ifdef _WIN32
// Drives the built kiv executable in a temporary home and judges it by exit code, stdout, stderr
// and the files it leaves. Tests lay perches, spools or a settings file through the fixture, run
// one or more commands, then read the files back directly. Later steps in a test often depend on
// what earlier ones consumed or removed, so their order matters. Across these tests 0 means done,
// 1 a refused request, 2 a problem such as an unreadable spool, and 3 a poll that ended with no
// message.
constexpr bool kOnWindows = true;
// MinGW's last_write_time cannot open a directory; Windows itself can, with backup semantics.
void set_write_time(const fs::path& path, fs::file_time_type time) {
  // The error-code overload does not throw, so a failure here falls through to the Windows call
  // below.
  std::error_code ec;
  fs::last_write_time(path, time, ec);
  if (!ec) return;
  // FILE_WRITE_ATTRIBUTES is all that setting a time needs, and sharing everything keeps other
  // open handles from blocking the call. OPEN_EXISTING makes a missing path fail instead of
  // creating a file.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Ends this helper before the invalid handle is used; the calling test itself runs on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  // Both clocks count from 1601 in 100 ns steps on Windows; only the epoch offset differs.
  const auto age = fs::file_time_type::clock::now() - time;
  FILETIME now_ft;
  ::GetSystemTimeAsFileTime(&now_ft);
  // The union joins the two 32-bit halves, so the subtraction below can borrow from the high half.
  ULARGE_INTEGER stamp;
  stamp.LowPart = now_ft.dwLowDateTime;
  stamp.HighPart = now_ft.dwHighDateTime;
  // Nanoseconds divided by 100 give FILETIME steps: 48 hours are 172,800 s, or 1,728,000,000,000
  // steps. A time in the future gives a negative age, and the unsigned wrap-around then moves the
  // stamp forward as it should.
  stamp.QuadPart -= static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(age).count() / 100);
  const FILETIME ft{stamp.LowPart, stamp.HighPart};
  // The two null pointers leave the creation and access times as they are; only the last write
  // time is set.
  EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft)) << path;
  ::CloseHandle(h);
}
#else
constexpr bool kOnWindows = false;
// Uses the throwing overload, so a path that cannot be stamped fails the test instead of leaving a
// perch that looks fresh.
void set_write_time(const fs::path& path, fs::file_time_type time) {
  fs::last_write_time(path, time);
}
#endif

// The host's settings as a user has them after some weeks: other tools' hooks, keys kiv has no
// business with, and a layout of the user's own (tabs, a space before each colon).
constexpr const char* kUserSettings =
    "{\n\t\"model\" : \"opus\",\n\t\"env\" : { \"TOKEN\" : \"secret\" },\n\t\"hooks\" : {\n"
    "\t\t\"PostToolUse\" : [\n\t\t\t{ \"matcher\" : \"Bash\", \"hooks\" : [ { \"type\" : "
    "\"command\", \"command\" : \"/usr/bin/lint --quiet\" } ] }\n\t\t],\n"
    "\t\t\"Notification\" : [ { \"hooks\" : [ { \"type\" : \"command\", \"command\" : "
    "\"notify-send done\" } ] } ]\n\t},\n\t\"permissions\" : { \"allow\" : [ \"Bash(ls:*)\" ] "
    "}\n}\n";

// Adds what several tests share: ageing a perch, the command text expected in the settings, and
// the form of an error line.
class LifecycleTest : public testing::CliFixture {
 protected:
  // Everything in the perch as if last touched `hours` ago.
  static void age(const fs::path& perch, int hours) {
    // Taken once, so that every entry gets the same stamp however long the walk lasts.
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(hours);
    for (const auto& entry : fs::recursive_directory_iterator(perch)) {
      set_write_time(entry.path(), then);
    }
    // The iterator does not yield its starting directory, so the perch needs its own call. Age a
    // perch after the last write to it, as any new file renews the directory's time.
    set_write_time(perch, then);
  }

  // What install-hooks is to make a hook run for the kiv at `path`: the program and its one
  // argument. On Windows the drive-letter path with forward slashes.
  static std::string expected_command(const fs::path& path, const std::string& subcommand) {
    if (kOnWindows) {
      const std::string generic = fs::absolute(path).generic_string();
      // Accepts a path such as C:/tools/kiv.exe and rejects one that holds a backslash or lacks
      // the drive letter.
      EXPECT_TRUE(std::regex_match(generic, std::regex("[A-Za-z]:/[^\\\\]*"))) << generic;
      return fmt::format("{} {}", generic, subcommand);
    }
    // canonical resolves links and throws if the file does not exist, so a copied kiv must be in
    // place before this is called.
    return fmt::format("{} {}", fs::canonical(path).string(), subcommand);
  }

  static void expect_one_line(const ProgramRun& run, const std::string& what) {
    // This check is also the one that catches empty output: there the next line compares npos with
    // size() - 1, which wraps to the same value and passes.
    EXPECT_EQ(run.err.rfind("kiv: ", 0), 0u) << what << ": " << run.err;
    // The first line break must be the last character. A second line puts the first break too
    // early, and a missing break gives npos; both fail.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << what << ": one line: " << run.err;
  }
};

// --- install-hooks and uninstall-hooks ---

TEST_F(LifecycleTest, UninstallAfterInstallGivesBackTheUsersFileByteForByte) {
  fs::create_directories(settings_file().parent_path());
  testing::write_bytes(settings_file(), kUserSettings);
  const auto secret = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(settings_file(), secret);
  // The mode is read back instead of compared with the requested one, because a platform may not
  // keep every permission bit as asked.
  const fs::perms mode = fs::status(settings_file()).permissions();

  const ProgramRun install = kiv({"install-hooks"});
  ASSERT_EQ(install.code, 0) << install.err;
  const Json installed = Json::parse(testing::read_bytes(settings_file()));
  // The order counts as well: the user's lint hook stays first and kiv's entry comes after it.
  EXPECT_EQ(testing::hook_runs(installed, "PostToolUse"),
            (std::vector<std::string>{"/usr/bin/lint --quiet",
                                      expected_command(KIV_EXECUTABLE, "hook-check")}));
  EXPECT_EQ(testing::hook_runs(installed, "Stop"),
            std::vector<std::string>{expected_command(KIV_EXECUTABLE, "hook-idle")});
  EXPECT_EQ(testing::hook_runs(installed, "Notification"),
            std::vector<std::string>{"notify-send done"});
  EXPECT_EQ(installed["env"]["TOKEN"], "secret");
  EXPECT_EQ(fs::status(settings_file()).permissions(), mode) << "a file of secrets stays private";
  EXPECT_EQ(testing::read_bytes(backup_file()), kUserSettings);
  EXPECT_EQ(fs::status(backup_file()).permissions(), mode) << "and so does its backup";

  // The dry run prints the file as it would be after the uninstall, so its output must already
  // equal the user's original text.
  const ProgramRun dry = kiv({"uninstall-hooks", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, kUserSettings);
  EXPECT_NE(testing::read_bytes(settings_file()), kUserSettings) << "a dry run changes nothing";

  const ProgramRun uninstall = kiv({"uninstall-hooks"});
  ASSERT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_EQ(testing::read_bytes(settings_file()), kUserSettings);
  EXPECT_EQ(fs::status(settings_file()).permissions(), mode);
  // Uninstalling neither consumes nor rewrites the backup.
  EXPECT_EQ(testing::read_bytes(backup_file()), kUserSettings);

  // With nothing left to take out, the command still succeeds, says so and leaves the file's bytes
  // alone.
  const ProgramRun again = kiv({"uninstall-hooks"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("no kiv hooks"), std::string::npos) << again.out;
  EXPECT_EQ(testing::read_bytes(settings_file()), kUserSettings);
}

TEST_F(LifecycleTest, UninstallKeepsWhatTheUserChangedSinceTheInstall) {
  fs::create_directories(settings_file().parent_path());
  testing::write_bytes(settings_file(), kUserSettings);
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  // The user adds a key by hand: the backup no longer tells the whole story, the text does.
  std::string edited = testing::read_bytes(settings_file());
  // Six characters are replaced because the quotes are part of the match: "opus" with both quotes
  // is 4 + 2.
  edited.replace(edited.find("\"opus\""), 6, "\"sonnet\"");
  testing::write_bytes(settings_file(), edited);

  ASSERT_EQ(kiv({"uninstall-hooks"}).code, 0);
  // The expected text is the original with the same edit. Restoring the backup would bring "opus"
  // back, so kiv has to cut its own entries out of the current text.
  std::string expected = kUserSettings;
  expected.replace(expected.find("\"opus\""), 6, "\"sonnet\"");
  EXPECT_EQ(testing::read_bytes(settings_file()), expected);
  // A settings file that does not exist counts as having no hooks: exit code 0, and no file is
  // created.
  EXPECT_EQ(kiv({"uninstall-hooks", "--settings", (home() / "absent.json").string()}).code, 0);
  EXPECT_FALSE(path_exists(home() / "absent.json"));
}

TEST_F(LifecycleTest, InstallWritesThroughASymlinkedSettingsFile) {
  const fs::path dotfiles = home() / "dotfiles" / "claude-settings.json";
  fs::create_directories(dotfiles.parent_path());
  fs::create_directories(settings_file().parent_path());
  testing::write_bytes(dotfiles, kUserSettings);
  if (!testing::make_symlink(dotfiles, settings_file())) {
    GTEST_SKIP() << "this user may not make symbolic links here";
  }
  const ProgramRun install = kiv({"install-hooks"});
  ASSERT_EQ(install.code, 0) << install.err;
  // symlink_status looks at the link itself, where status would describe its target. Replacing the
  // settings by renaming a new file over them would turn the link into a plain file and fail here.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings_file()))) << "the link stays a link";
  EXPECT_EQ(fs::read_symlink(settings_file()), dotfiles);
  // Read through the target's own path, to show that the hooks reached the file behind the link.
  EXPECT_EQ(testing::hook_runs(Json::parse(testing::read_bytes(dotfiles)), "Stop"),
            std::vector<std::string>{expected_command(KIV_EXECUTABLE, "hook-idle")});
  EXPECT_EQ(testing::read_bytes(backup_file()), kUserSettings);

  ASSERT_EQ(kiv({"uninstall-hooks"}).code, 0);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings_file())));
  EXPECT_EQ(testing::read_bytes(dotfiles), kUserSettings);
}

TEST_F(LifecycleTest, AMovedKivUpdatesItsEntriesAndTheFirstBackupStays) {
  fs::create_directories(settings_file().parent_path());
  testing::write_bytes(settings_file(), kUserSettings);
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  const std::string first_install = testing::read_bytes(settings_file());

  // Reinstalled into a folder with a space in its name, and run from there.
  const fs::path moved = copy_of_kiv(home() / "my tools");
  const ProgramRun again = run(moved, {"install-hooks"});
  ASSERT_EQ(again.code, 0) << again.err;
  const Json settings = Json::parse(testing::read_bytes(settings_file()));
  // The copy has to recognise the entries of the first kiv although their path differs; matching
  // on the full path would leave two hook-check entries here.
  EXPECT_EQ(
      testing::hook_runs(settings, "PostToolUse"),
      (std::vector<std::string>{"/usr/bin/lint --quiet", expected_command(moved, "hook-check")}));
  for (const auto& [event, subcommand] :
       std::vector<std::pair<std::string, std::string>>{{"SessionStart", "hook-start"},
                                                        {"UserPromptSubmit", "hook-check"},
                                                        {"Stop", "hook-idle"}}) {
    EXPECT_EQ(testing::hook_runs(settings, event),
              std::vector<std::string>{expected_command(moved, subcommand)})
        << event << ": one set, at the new path";
  }
  EXPECT_EQ(testing::hook_runs(settings, "Notification"),
            std::vector<std::string>{"notify-send done"});
  // By the second install the settings already hold kiv's hooks, so a fresh backup would overwrite
  // the only copy of the user's own text.
  EXPECT_EQ(testing::read_bytes(backup_file()), kUserSettings) << "the first backup is kept";
  EXPECT_NE(testing::read_bytes(settings_file()), first_install);

  ASSERT_EQ(run(moved, {"uninstall-hooks"}).code, 0);
  EXPECT_EQ(testing::read_bytes(settings_file()), kUserSettings);
}

// The hook written into the settings runs the way the host runs the exec form: the program
// started with its arguments, no shell between, so no character in kiv's path needs quoting.
TEST_F(LifecycleTest, TheInstalledHookRunsWithNoShell) {
  // The folder names hold characters a shell would act on. Windows gets its own name because
  // double quotes are not allowed in file names there.
  const fs::path moved =
      copy_of_kiv(home() / (kOnWindows ? "my (own) tools & more" : "it's my \"$tools\""));
  ASSERT_EQ(run(moved, {"install-hooks"}).code, 0);
  const Json settings = Json::parse(testing::read_bytes(settings_file()));
  // No user settings are laid in this test, so index 0 is kiv's own entry.
  const Json& hook = settings["hooks"]["PostToolUse"].at(0)["hooks"].at(0);
  ASSERT_TRUE(hook.contains("args")) << hook;
  lay_perch("direct", "s-direct");
  ASSERT_EQ(kiv({"deliver", "direct", "friend"}, "with no shell").code, 0);
  // Program and arguments come straight from the settings and the payload goes to standard input.
  // The payload's session has to match the perch laid above for the message to be found.
  const ProgramRun direct =
      run(utf8_path(hook["command"].get<std::string>()),
          hook["args"].get<std::vector<std::string>>(), "{\"session_id\":\"s-direct\"}");
  EXPECT_EQ(direct.code, 0) << direct.err;
  EXPECT_NE(direct.out.find("with no shell"), std::string::npos) << hook << ": " << direct.out;
}

// The greeting's send command is the model's to run as written, by the host's shell tool, where
// kiv is often not on PATH: a POSIX shell; on Windows PowerShell, unless the host finds Git Bash.
TEST_F(LifecycleTest, TheGreetingsSendCommandRunsInTheToolsShell) {
  const fs::path moved = copy_of_kiv(home() / "kiv tool's dir");
  // Starts a session as alice and returns the send command from the greeting: the text between the
  // lead and the end of that line. The environment is taken by value because KIV_AGENT is added to
  // it.
  const auto greeting_command = [&](std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("KIV_AGENT", "alice");
    const ProgramRun start = run(moved, {"hook-start"}, "{\"session_id\":\"s-alice\"}", env);
    EXPECT_EQ(start.code, 0) << start.err;
    const std::string context =
        Json::parse(start.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
    const std::string lead = "pipe the text into: ";
    const std::size_t from = context.find(lead);
    EXPECT_NE(from, std::string::npos) << context;
    // ASSERT macros return void and cannot be used in a lambda that returns a string, so a missing
    // lead is handled by hand with an empty result.
    if (from == std::string::npos) return std::string();
    const std::size_t begin = from + lead.size();
    return context.substr(begin, context.find('\n', begin) - begin);
  };
  if (!kOnWindows) {
    std::string command = greeting_command({});
    const std::size_t to = command.find("<to>");
    ASSERT_NE(to, std::string::npos) << command;
    // The placeholder has to go before the command runs, since a shell would read < and > as
    // redirections.
    command.replace(to, 4, "bob");
    lay_perch("bob", "s-bob");
    // This PATH holds just the system folders, so the command works only if it names kiv by its
    // full path and quotes the space and the apostrophe in it.
    const ProgramRun sent =
        run("/bin/sh", {"-c", fmt::format("printf %s 'hello bob' | {}", command)}, {},
            {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(sent.code, 0) << command << ": " << sent.err;
    EXPECT_NE(hook_check("s-bob").out.find("hello bob"), std::string::npos) << command;
    return;
  }
  // No shell to run them here: the command as each shell must be given it.
  const std::string path = fs::absolute(moved).generic_string();
  // The apostrophe in the folder name is where the two shells' quoting differs, so the path is
  // split there and the expected text is put together around it.
  const std::size_t quote = path.find('\'');
  ASSERT_NE(quote, std::string::npos) << path;
  const std::string before = path.substr(0, quote);
  const std::string after = path.substr(quote + 1);
  const fs::path git_bash = home() / "Git" / "bin" / "bash.exe";
  fs::create_directories(git_bash.parent_path());
  // An empty file is enough, because the greeting is compared as text and this bash is not started
  // by the test.
  testing::write_bytes(git_bash, "");
  // POSIX single quotes cannot contain an apostrophe, so the string is closed, an escaped
  // apostrophe added and the string reopened: 'kiv tool'\''s dir'.
  EXPECT_EQ(greeting_command({{"CLAUDE_CODE_GIT_BASH_PATH", git_bash.string()}}),
            fmt::format("'{}'\\''{}' deliver <to> alice", before, after));
  if (fs::exists("C:\\Program Files\\Git\\bin\\bash.exe") ||
      fs::exists("C:\\Program Files (x86)\\Git\\bin\\bash.exe")) {
    GTEST_SKIP() << "Git Bash is installed: the host's tool never uses PowerShell here";
  }
  // PowerShell writes an apostrophe inside single quotes by doubling it, and needs & to run a
  // quoted path instead of printing it as a string.
  EXPECT_EQ(greeting_command({{"CLAUDE_CODE_GIT_BASH_PATH", ""}, {"PATH", "C:\\Windows"}}),
            fmt::format("& '{}''{}' deliver <to> alice", before, after));
}

// --- register, deliver, list ---

TEST_F(LifecycleTest, DeliverSaysWhenTheRecipientIsNotAlive) {
  lay_perch("working", "s-live");
  lay_perch("gone", "s-gone", testing::kEndedPid);
  const ProgramRun live = kiv({"deliver", "working", "me"}, "hello");
  EXPECT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(live.err, "");
  const ProgramRun ended = kiv({"deliver", "gone", "me"}, "hello");
  // An ended recipient is a warning, not a failure: the message is queued, stdout reports its
  // number as usual, and the note goes to stderr.
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.out, "queued message 1 for gone\n");
  expect_one_line(ended, "not alive");
  EXPECT_NE(ended.err.find("gone is not alive"), std::string::npos) << ended.err;
  EXPECT_EQ(testing::count_rows(kivery() / "gone" / "spool.db", 0), 1) << "the message waits";
}

TEST_F(LifecycleTest, ListShowsAnUnreadableSpoolAsUnknownNeverAsACount) {
  const fs::path fine = lay_perch("fine", "s-fine");
  testing::seed_spool(fine / "spool.db", "f", "one", 0, 0);
  const fs::path broken = lay_perch("broken", "s-broken");
  // It starts like a database, but the sixteenth byte, which is NUL in a real header, is 0x7f
  // here, so SQLite will not read it.
  testing::write_bytes(broken / "spool.db", "SQLite format 3" + std::string(3000, '\x7f'));
  const fs::path odd = lay_perch("odd", "s-odd");
  fs::create_directories(odd / "spool.db");  // something no spool can be read from

  const ProgramRun json = kiv({"list", "--json"});
  EXPECT_EQ(json.code, 2) << "a problem was met";
  std::vector<Json> rows;
  std::istringstream lines(json.out);
  // The output is one JSON object per line, not an array, so each line is parsed by itself.
  for (std::string line; std::getline(lines, line);) rows.push_back(Json::parse(line));
  ASSERT_EQ(rows.size(), 3u) << json.out;
  // The rows come sorted by name: fine was laid before broken but is listed after it.
  EXPECT_EQ(rows[0]["name"], "broken");
  EXPECT_TRUE(rows[0]["pending"].is_null()) << rows[0];
  EXPECT_NE(rows[0]["error"].get<std::string>().find("kiv reset-spool broken"), std::string::npos)
      << rows[0];
  // Comparing the whole object also proves what is absent: a readable spool has no error key, and
  // a perch laid by hand has no host key.
  EXPECT_EQ(rows[1], Json::parse("{\"name\":\"fine\",\"session_id\":\"s-fine\",\"state\":\"busy\","
                                 "\"pending\":1,\"alive\":true}"));
  EXPECT_EQ(rows[2]["name"], "odd");
  EXPECT_TRUE(rows[2]["pending"].is_null()) << rows[2];
  EXPECT_TRUE(rows[2]["error"].is_string()) << rows[2];

  const ProgramRun table = kiv({"list"});
  EXPECT_EQ(table.code, 2);
  // The table shows an unknown count as a question mark where the JSON has null; the closing dash
  // is the empty host column.
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nbroken +s-broken +busy +\\? +yes +-\n")))
      << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nfine +s-fine +busy +1 +yes +-\n")))
      << table.out;
  EXPECT_NE(table.err.find("reset-spool broken"), std::string::npos) << table.err;
}

TEST_F(LifecycleTest, ResetSpoolSetsADamagedSpoolAsideAndStartsAFreshOne) {
  const fs::path perch = lay_perch("agent", "s1");
  const std::string garbage = "SQLite format 3" + std::string(3000, '\x7f');
  testing::write_bytes(perch / "spool.db", garbage);
  // The same damage gives two exit codes: the hook exits 0 and explains on stderr, while deliver
  // exits 2 because it could not queue the message. Both name the repair command.
  const ProgramRun check = hook_check("s1");
  EXPECT_EQ(check.code, 0);
  EXPECT_NE(check.err.find("`kiv reset-spool agent`"), std::string::npos) << check.err;
  const ProgramRun refused = kiv({"deliver", "agent", "me"}, "lost?");
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("kiv reset-spool agent"), std::string::npos) << refused.err;

  const ProgramRun reset = kiv({"reset-spool", "agent"});
  ASSERT_EQ(reset.code, 0) << reset.err;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(perch)) {
    // The name continues with a part this test does not know in advance, so the file is found by
    // its prefix.
    if (entry.path().filename().string().starts_with("spool.db.broken-")) aside.push_back(entry);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_bytes(aside[0]), garbage) << "kept as it was, for inspection";
  EXPECT_NE(reset.out.find(path_text(aside[0].filename())), std::string::npos) << reset.out;

  // Delivering and reading once more shows that the same perch and session go on with a fresh
  // spool, without registering again.
  ASSERT_EQ(kiv({"deliver", "agent", "me"}, "after the reset").code, 0);
  EXPECT_NE(hook_check("s1").out.find("after the reset"), std::string::npos);

  // A spool that reads fine is not set aside unless asked, and then its messages stay in it.
  ASSERT_EQ(kiv({"deliver", "agent", "me"}, "still here").code, 0);
  const ProgramRun fine = kiv({"reset-spool", "agent"});
  // Refusing with the number of waiting messages protects them from being moved out of the agent's
  // sight by mistake; --force overrides that.
  EXPECT_EQ(fine.code, 1);
  EXPECT_NE(fine.err.find("reads fine (1 waiting)"), std::string::npos) << fine.err;
  ASSERT_EQ(kiv({"reset-spool", "agent", "--force"}).code, 0);
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(perch)) {
    const std::string name = entry.path().filename().string();
    // The first file set aside is skipped because it holds the garbage from above, in which no
    // rows can be counted.
    if (name.starts_with("spool.db.broken-") && entry.path() != aside[0]) {
      kept += testing::count_rows(entry.path(), 0);
    }
  }
  EXPECT_EQ(kept, 1u);
  // The forced reset moved the waiting message away with the old spool, so the hook finds nothing
  // to hand over.
  EXPECT_EQ(hook_check("s1").out, "");
  EXPECT_EQ(kiv({"reset-spool", "nobody"}).code, 1);
}

// What a writer killed during its commit leaves: the spool with part of its transaction written,
// and the journal that undoes it.
void leave_hot_journal(const fs::path& spool) {
  fs::path journal = spool;
  journal += "-journal";
  std::string spool_bytes;
  std::string journal_bytes;
  {
    // Opened without the create flag, so a spool has to exist already; a missing one makes the
    // constructor throw.
    SQLite::Database db(spool, SQLite::OPEN_READWRITE);
    db.exec("BEGIN IMMEDIATE");
    db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'never committed', 0)");
    // Marks every row delivered, the new one included. A reader that ignored the journal would
    // therefore see no pending message, which differs clearly from the true count.
    db.exec("UPDATE messages SET delivered = 1");
    // Writes the changed pages to the file while the transaction is still open. Without it they
    // could stay in SQLite's cache, and the copies below would show an untouched spool.
    ASSERT_EQ(sqlite3_db_cacheflush(db.getHandle()), SQLITE_OK);
    // Both copies must be taken inside this block, while the journal still describes the
    // half-written spool.
    spool_bytes = testing::read_bytes(spool);
    journal_bytes = testing::read_bytes(journal);
  }  // rolled back here; the copies are what the killed writer left
  // Written back only after the connection has closed, since its rollback would otherwise undo the
  // spool and finish off the journal. The next program to open the spool finds both and has to
  // roll back.
  testing::write_bytes(spool, spool_bytes);
  testing::write_bytes(journal, journal_bytes);
}

std::vector<fs::path> set_aside_spools(const fs::path& perch) {
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(perch)) {
    const std::string name = entry.path().filename().string();
    // A journal set aside next to its spool carries the same prefix; leaving it out makes the
    // result count databases only.
    if (name.starts_with("spool.db.broken-") && !name.ends_with("-journal")) aside.push_back(entry);
  }
  return aside;
}

TEST_F(LifecycleTest, AKilledWritersJournalIsRolledBackNotTakenForDamage) {
  if (kOnWindows) GTEST_SKIP() << "copying a spool under a live transaction needs POSIX locks";
  const fs::path perch = lay_perch("agent", "s1");
  ASSERT_EQ(kiv({"deliver", "agent", "me"}, "first").code, 0);
  ASSERT_EQ(kiv({"deliver", "agent", "me"}, "second").code, 0);

  leave_hot_journal(perch / "spool.db");
  const ProgramRun list = kiv({"list", "--json"});
  EXPECT_EQ(list.code, 0) << list.err;
  // Two is the count from before the killed transaction. Taking the spool as it lies would give
  // three rows, all marked delivered, and so 0 pending.
  EXPECT_EQ(Json::parse(list.out)["pending"], 2) << list.out;
  // The command before has already dealt with the journal, so each of the following commands gets
  // a newly laid one.
  leave_hot_journal(perch / "spool.db");
  const ProgramRun show = kiv({"show", "agent", "2"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out, "second");

  leave_hot_journal(perch / "spool.db");
  const ProgramRun reset = kiv({"reset-spool", "agent"});
  // With the journal rolled back the spool is sound, so a reset without --force must refuse here
  // as it does for any readable spool.
  EXPECT_EQ(reset.code, 1) << reset.out;
  EXPECT_NE(reset.err.find("reads fine (2 waiting)"), std::string::npos) << reset.err;
  EXPECT_TRUE(set_aside_spools(perch).empty());

  leave_hot_journal(perch / "spool.db");
  const ProgramRun forced = kiv({"reset-spool", "agent", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.out.find("with 2 waiting messages"), std::string::npos) << forced.out;
  const auto aside = set_aside_spools(perch);
  ASSERT_EQ(aside.size(), 1u);
  // The spool set aside must still give the two committed messages, so moving it must not separate
  // it from an unfinished rollback.
  EXPECT_EQ(testing::count_rows(aside[0], 0), 2);
  EXPECT_EQ(hook_check("s1").out, "") << "the fresh spool holds nothing";
}

TEST_F(LifecycleTest, MessageIdsAreNeverReusedAfterAReset) {
  const fs::path perch = lay_perch("agent", "s1");
  const std::string garbage = "SQLite format 3" + std::string(3000, '\x7f');
  struct Case {
    const char* what;
    std::vector<std::string> reset;
  };
  // Both rounds use the same perch in turn, so the second also has to keep clear of ids given out
  // in the first.
  for (const Case& c : {Case{"a sound spool set aside", {"reset-spool", "agent", "--force"}},
                        Case{"a damaged spool set aside", {"reset-spool", "agent"}}}) {
    const ProgramRun sent = kiv({"deliver", "agent", "me"}, "before the reset");
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_NE(hook_check("s1").out.find("before the reset"), std::string::npos) << c.what;
    // "queued message " is 15 characters long, so the number starts at index 15 and ends before
    // the next space: "queued message 1 for agent" gives "1".
    const std::string old_id =
        sent.out.substr(15, sent.out.find(' ', 15) - 15);  // "queued message N"
    // Two arguments mean the case without --force, the damaged one. The garbage replaces the whole
    // file, so the next id cannot be worked out from the old rows.
    if (c.reset.size() == 2) testing::write_bytes(perch / "spool.db", garbage);
    ASSERT_EQ(kiv(c.reset).code, 0) << c.what;
    const ProgramRun after = kiv({"deliver", "agent", "me"}, "after the reset");
    ASSERT_EQ(after.code, 0) << after.err;
    // The space after the number keeps id 1 from matching inside "queued message 10".
    EXPECT_EQ(after.out.find(fmt::format("queued message {} ", old_id)), std::string::npos)
        << c.what << ": " << after.out;
    const ProgramRun stale = kiv({"show", "agent", old_id});
    EXPECT_EQ(stale.code, 1) << c.what
                             << ": an old marker's id names no newer message: " << stale.out;
    // Takes the new message as well, so the next round starts with nothing waiting.
    EXPECT_NE(hook_check("s1").out.find("after the reset"), std::string::npos) << c.what;
  }
}

// --- leftovers ---

// What interrupted runs leave (a perch half removed, temp files half written) goes once the run
// that left it has ended; a live run's are left alone, and so is anything else with such a name.
TEST_F(LifecycleTest, LeftoversOfEndedRunsAreCleanedUpAndALiveRunsKept) {
  const fs::path perch = lay_perch("alpha", "s1");
  // The test's own process stands for a live run, as it is sure to be running while kiv looks.
  const std::string live = std::to_string(testkit::current_process_id());
  const std::string ended = std::to_string(testing::kEndedPid);
  struct Leftover {
    fs::path path;
    bool directory;
    bool goes;
  };
  // Each name carries the process id of the run that left it. Pairs that differ only in that id
  // show that it decides; the last entry has an ended id but stays.
  const Leftover leftovers[] = {
      {kivery() / (".removing-bob-" + ended), true, true},
      {kivery() / (".removing-carol-" + live), true, false},
      {kivery() / ("..session-cache.tmp-" + ended + "-0"), false, true},
      {kivery() / ("..session-cache.tmp-" + live + "-0"), false, false},
      {perch / (".info.json.tmp-" + ended + "-3"), false, true},
      {perch / "inbox" / (".1700000000000000000-7.msg.tmp-" + ended + "-0"), false, true},
      {perch / "inbox" / (".1700000000000000000-8.msg.tmp-" + live + "-0"), false, false},
      {perch / ("notes.tmp-" + ended + "-0"), false, false},  // no name of kiv's
  };
  // list runs first because unregister takes the perch away, and with it the leftovers laid
  // inside.
  for (const char* command : {"list", "unregister"}) {
    // Converting one side to std::string compares the text; two plain char pointers would be
    // compared by address.
    const bool unregister = command == std::string("unregister");
    const auto in_perch = [&](const Leftover& l) {
      return l.path.string().starts_with(perch.string());
    };
    for (const auto& l : leftovers) {
      if (unregister && in_perch(l)) continue;  // goes with the perch anyway
      if (l.directory) {
        // Everything is laid again each round, since the one before removed some of it. The nested
        // folders and the file make sure that removal has to be recursive.
        fs::create_directories(l.path / "bob" / "inbox");
        testing::write_bytes(l.path / "bob" / "inbox" / "1-1.msg", "message text");
      } else {
        testing::write_bytes(l.path, "half written");
      }
    }
    const ProgramRun run = unregister ? kiv({"unregister", "alpha"}) : kiv({"list"});
    EXPECT_EQ(run.code, 0) << command << ": " << run.err;
    for (const auto& l : leftovers) {
      if (unregister && in_perch(l)) continue;
      // Existence has to be the opposite of goes, so a live run's file that vanishes fails as
      // surely as an ended run's file that stays.
      EXPECT_EQ(fs::exists(l.path), !l.goes) << command << ": " << l.path;
    }
  }
}

// --- unregister and prune ---

TEST_F(LifecycleTest, UnregisterRemovesThePerchAndItsCacheEntry) {
  ASSERT_EQ(kiv({"register", "worker", "--session", "s-work"}).code, 0);
  ASSERT_EQ(kiv({"register", "keeper", "--session", "s-keep"}).code, 0);
  ASSERT_EQ(kiv({"deliver", "worker", "boss"}, "one more thing").code, 0);

  const ProgramRun waiting = kiv({"unregister", "worker"});
  EXPECT_EQ(waiting.code, 1);
  expect_one_line(waiting, "messages wait");
  EXPECT_NE(waiting.err.find("1 message waits for worker"), std::string::npos) << waiting.err;
  EXPECT_NE(waiting.err.find("--force"), std::string::npos) << waiting.err;
  // The refusal must come before any removal, so the waiting message is still pending.
  EXPECT_EQ(testing::count_rows(kivery() / "worker" / "spool.db", 0), 1);

  // Polling takes the last message, after which unregister needs no --force.
  ASSERT_EQ(kiv({"poll", "worker"}).code, 0);
  const ProgramRun done = kiv({"unregister", "worker"});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_FALSE(path_exists(kivery() / "worker"));
  // The cache maps a session id to its agent, and only the removed agent's entry may go.
  EXPECT_EQ(Json::parse(testing::read_bytes(kivery() / ".session-cache")),
            Json({{"s-keep", "keeper"}}));
  // A session whose agent is gone gets a silent, successful hook rather than an error.
  const ProgramRun after = hook_check("s-work");
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(after.out, "");
  for (const auto& entry : fs::directory_iterator(kivery())) {
    // While it is being removed, a perch may stand under a name with "removing" in it; none may
    // remain once the command has ended.
    EXPECT_EQ(entry.path().filename().string().find("removing"), std::string::npos)
        << "nothing left behind: " << entry.path();
  }

  ASSERT_EQ(kiv({"deliver", "keeper", "boss"}, "dropped").code, 0);
  EXPECT_EQ(kiv({"unregister", "keeper", "--force"}).code, 0);
  EXPECT_FALSE(path_exists(kivery() / "keeper"));
  EXPECT_EQ(kiv({"unregister", "nobody"}).err, "kiv: no agent named 'nobody'\n");
  // A name that would lead out of kiv's folder is refused like any other bad name.
  EXPECT_EQ(kiv({"unregister", "../escape"}).code, 1);
}

TEST_F(LifecycleTest, UnregisterOverAnUnreadableSpoolNeedsForce) {
  const fs::path perch = lay_perch("agent", "s1");
  testing::write_bytes(perch / "spool.db", "not a database at all, not even close to one....");
  const ProgramRun refused = kiv({"unregister", "agent"});
  // An unreadable spool gives 2, where waiting messages give 1: kiv cannot tell whether anything
  // would be lost, so it leaves that decision to --force.
  EXPECT_EQ(refused.code, 2);
  expect_one_line(refused, "unreadable spool");
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_TRUE(path_exists(perch / "spool.db"));
  EXPECT_EQ(kiv({"unregister", "agent", "--force"}).code, 0);
  EXPECT_FALSE(path_exists(perch));
}

TEST_F(LifecycleTest, PruneRemovesOnlyEndedSessionsPastTheGracePeriodWithNothingWaiting) {
  // Each perch but the last misses one condition for pruning: live still runs, recent is too
  // young, waiting has a pending row, and inboxed has an unread file. Only ended meets them all.
  const fs::path live = lay_perch("live", "s-live");
  const fs::path recent = lay_perch("recent", "s-recent", testing::kEndedPid);
  const fs::path waiting = lay_perch("waiting", "s-waiting", testing::kEndedPid);
  testing::seed_spool(waiting / "spool.db", "f", "unread", 0, 0);
  const fs::path inboxed = lay_perch("inboxed", "s-inboxed", testing::kEndedPid);
  testing::write_inbox_file(inboxed, "1", "unread too");
  const fs::path ended = lay_perch("ended", "s-ended", testing::kEndedPid);
  testing::seed_spool(ended / "spool.db", "f", "read long ago", 0, 0);
  // Leaves a spool that exists and has a row but nothing pending, so prune has to look at the
  // state of the rows and not just for the file.
  ASSERT_EQ(kiv({"poll", "ended"}).code, 0);
  testing::write_bytes(kivery() / ".session-cache", "{\"s-ended\":\"ended\",\"s-live\":\"live\"}");
  // The ageing comes last because seeding and polling write into the perches and would make them
  // look recently used.
  for (const auto& perch : {live, waiting, inboxed, ended}) age(perch, 48);
  age(recent, 2);

  const ProgramRun dry = kiv({"prune", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out.rfind("would remove ended (session s-ended, untouched for 48 hours", 0), 0u)
      << dry.out;
  // A single line break means a single candidate, so none of the other four is listed.
  EXPECT_EQ(std::count(dry.out.begin(), dry.out.end(), '\n'), 1) << dry.out;
  EXPECT_TRUE(path_exists(ended / "info.json"));

  const ProgramRun pruned = kiv({"prune"});
  EXPECT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("removed ended"), std::string::npos) << pruned.out;
  EXPECT_FALSE(path_exists(ended));
  for (const auto& kept : {live, recent, waiting, inboxed}) {
    EXPECT_TRUE(path_exists(kept / "info.json")) << kept;
  }
  EXPECT_EQ(Json::parse(testing::read_bytes(kivery() / ".session-cache")),
            Json({{"s-live", "live"}}));

  // The grace period is an option; the waiting ones stay whatever it is.
  EXPECT_NE(kiv({"prune", "--older-than", "100"}).out.find("nothing to prune"), std::string::npos);
  // Touched 2 hours ago, this perch is kept by the default period and by 100 hours; the next
  // call's half hour, a fraction on purpose, no longer covers it.
  EXPECT_TRUE(path_exists(recent));
  ASSERT_EQ(kiv({"prune", "--older-than", "0.5"}).code, 0);
  EXPECT_FALSE(path_exists(recent));
  for (const auto& kept : {live, waiting, inboxed}) EXPECT_TRUE(path_exists(kept)) << kept;
}

TEST_F(LifecycleTest, PruneKeepsAnAgentWhoseSpoolCannotBeReadAndSaysSo) {
  const fs::path broken = lay_perch("broken", "s-broken", testing::kEndedPid);
  testing::write_bytes(broken / "spool.db", "SQLite format 3" + std::string(3000, '\x7f'));
  age(broken, 48);
  const ProgramRun pruned = kiv({"prune"});
  // Keeping an agent because its spool cannot be read counts as a problem, unlike keeping one that
  // has mail waiting, which left the exit code at 0 above.
  EXPECT_EQ(pruned.code, 2);
  EXPECT_NE(pruned.err.find("kept broken"), std::string::npos) << pruned.err;
  EXPECT_TRUE(path_exists(broken / "spool.db"));
}

// --- the command line ---

TEST_F(LifecycleTest, CommandLineMistakesGetOneReadableLine) {
  lay_perch("agent", "s1");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The limit is 7 x 86,400 = 604,800 seconds, so the case with 604801 is the first whole value
  // beyond it.
  const std::string wait = "--wait takes seconds from 0 to 604800 (a week)";
  // One hundred years of 365.25 days are 100 x 31,557,600 = 3,155,760,000 seconds.
  const std::string ttl = "--ttl takes whole seconds from 0 (never expires) to 3155760000";
  // Several values are ones a simple parse and range check can miss: NaN compares false with both
  // limits, 1e400 overflows a double to infinity, and the row of nines does not fit in 64 bits.
  const Case cases[] = {
      {{"bogus"}, "kiv: unknown command 'bogus' (see kiv --help)\n"},
      {{"bogus", "--json"}, "unknown command 'bogus'"},
      {{}, "no command given"},
      {{"poll", "agent", "--wait", "-1"}, wait + ", such as 30 or 0.5; got '-1'"},
      {{"poll", "agent", "--wait", "nan"}, wait},
      {{"poll", "agent", "--wait", "NaN"}, wait},
      {{"poll", "agent", "--wait", "inf"}, wait},
      {{"poll", "agent", "--wait", "1e400"}, wait},
      {{"poll", "agent", "--wait", "soon"}, wait},
      {{"poll", "agent", "--wait", "604801"}, wait},
      {{"poll", "agent", "--wait", ""}, wait},
      {{"deliver", "agent", "me", "--ttl", "-5"}, ttl + " (100 years); got '-5'"},
      {{"deliver", "agent", "me", "--ttl", "nan"}, ttl},
      {{"deliver", "agent", "me", "--ttl", "1.5"}, ttl},
      {{"deliver", "agent", "me", "--ttl", "99999999999999999999"}, ttl},
      {{"prune", "--older-than", "-1"}, "--older-than takes hours from 0 to 87600 (ten years)"},
      {{"register", "--", "worker", "--session", "S"},
       "give options first, as in kiv register --session ID -- worker"},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("kiv {}", fmt::join(c.args, " "));
    const ProgramRun run = kiv(c.args, "body");
    EXPECT_EQ(run.code, 1) << what << ": " << run.err;
    expect_one_line(run, what);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << what << ": " << run.err;
    // A run of 21 digits would mean that a huge number was written out in full; the longest one
    // typed in the cases has 20.
    EXPECT_FALSE(std::regex_search(run.err, std::regex("[0-9]{21}"))) << what << ": " << run.err;
  }
  // The refused deliver calls had a valid agent and a body, so a spool here would mean that the
  // message was stored before --ttl was checked.
  EXPECT_FALSE(path_exists(kivery() / "agent" / "spool.db")) << "nothing was queued";
  EXPECT_FALSE(path_exists(kivery() / "worker"));
  // What the refusal of register proposes works.
  const ProgramRun proposed = kiv({"register", "--session", "S", "--", "worker"});
  EXPECT_EQ(proposed.code, 0) << proposed.err;
  EXPECT_EQ(Json::parse(testing::read_bytes(kivery() / "worker" / "info.json"))["session_id"], "S");
  // Good values are taken.
  EXPECT_EQ(kiv({"poll", "agent", "--wait", "0.05"}).code, 3);
  // The upper limit itself is allowed, and this is also the first deliver in the test to succeed.
  EXPECT_EQ(kiv({"deliver", "agent", "me", "--ttl", "3155760000"}, "x").code, 0);
}

TEST_F(LifecycleTest, HelpSaysWhatAUserNeeds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;
  };
  // Only key phrases are required, so the help can be reworded as long as it still names these
  // options, variables, states and limits.
  const Case cases[] = {
      {{"--help"},
       {"QEL_HOME", "KIV_AGENT", "KIV_SESSION_ID", "JSON payload", "standard input", "unregister",
        "prune", "reset-spool", "uninstall-hooks"}},
      {{"deliver", "--help"}, {"1 MiB", "must be registered", "standard input", "--ttl"}},
      {{"list", "--help"},
       {"STATE", "busy", "idle", "ALIVE", "PENDING", "?", "null", "reset-spool"}},
      {{"hook-check", "--help"}, {"JSON payload", "standard input", "KIV_SESSION_ID"}},
      {{"unregister", "--help"}, {"--force"}},
      {{"prune", "--help"}, {"--dry-run", "--older-than", "default 24"}},
      {{"reset-spool", "--help"}, {"--force", "spool.db.broken"}},
      {{"install-hooks", "--help"}, {"--settings", "--dry-run", "backup"}},
      {{"uninstall-hooks", "--help"}, {"--settings", "--dry-run"}},
  };
  for (const auto& c : cases) {
    const ProgramRun help = kiv(c.args);
    EXPECT_EQ(help.code, 0) << fmt::format("{}", fmt::join(c.args, " "));
    for (const auto& phrase : c.says) {
      // Searched in stdout, because help that was asked for is normal output and exits 0.
      EXPECT_NE(help.out.find(phrase), std::string::npos)
          << fmt::format("kiv {}: '{}' in:\n{}", fmt::join(c.args, " "), phrase, help.out);
    }
  }
}

}  // namespace
}  // namespace kiv
