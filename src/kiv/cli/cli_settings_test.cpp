// install-hooks and uninstall-hooks against the settings files users have: older kiv entries,
// other tools' wrappers, a renamed kiv, entries from another machine, odd but valid JSON, and
// no file at all.
#include "kiv/cli/cli_settings_test.h"

#include <fmt/format.h>

#include <algorithm>

#include "kiv/os/files.h"

namespace kiv::settings_cli {
namespace {

// The path install-hooks writes for a kiv: its real path, with forward slashes on Windows.
std::string program_path(const fs::path& program) {
#ifdef _WIN32
  return fs::absolute(program).generic_string();
#else
  return fs::canonical(program).string();
#endif
}

bool has(const std::vector<std::string>& hooks, const std::string& hook) {
  return std::find(hooks.begin(), hooks.end(), hook) != hooks.end();
}

TEST_F(SettingsCliTest, UninstallAfterInstallIntoNoFileGivesBackTheAbsence) {
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  ASSERT_TRUE(path_exists(settings_file()));
  const ProgramRun dry = kiv({"uninstall-hooks", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(path_exists(settings_file())) << "a dry run changes nothing";
  const ProgramRun uninstall = kiv({"uninstall-hooks"});
  EXPECT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_FALSE(path_exists(settings_file())) << testing::read_bytes(settings_file());
  EXPECT_FALSE(path_exists(backup_file()));
  EXPECT_NE(uninstall.out.find("kiv had made"), std::string::npos) << uninstall.out;

  // Once the user has written keys of their own, the file is theirs and stays.
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  std::string edited = testing::read_bytes(settings_file());
  edited.insert(1, "\"model\":\"opus\",");
  testing::write_bytes(settings_file(), edited);
  ASSERT_EQ(kiv({"uninstall-hooks"}).code, 0);
  EXPECT_EQ(Json::parse(testing::read_bytes(settings_file())), Json::parse(R"({"model":"opus"})"));
}

// Entries an older kiv wrote as shell command lines (a quoted path, a key of the user's) are
// rewritten in the exec form where they stand; uninstall knows both forms.
TEST_F(SettingsCliTest, InstallTurnsOlderShellEntriesIntoTheExecForm) {
  const fs::path spaced = copy_of_kiv(home() / "bin");
  write_settings(fmt::format(
      R"({{"hooks":{{"Stop":[{{"matcher":"","hooks":[{{"type":"command","command":"{} hook-idle","timeout":9}}]}}],)"
      R"("Notification":[{{"hooks":[{{"type":"command","command":"say done"}}]}}]}}}})",
      program_path(spaced)));
  ASSERT_EQ(run(spaced, {"install-hooks"}).code, 0);
  const Json settings = Json::parse(testing::read_bytes(settings_file()));
  EXPECT_EQ(
      settings["hooks"]["Stop"],
      Json::parse(fmt::format(
          R"([{{"matcher":"","hooks":[{{"type":"command","command":"{}","args":["hook-idle"],"timeout":9}}]}}])",
          program_path(spaced))));
  const std::string text = testing::read_bytes(settings_file());
  EXPECT_LT(text.find("\"Stop\""), text.find("\"Notification\"")) << "rewritten in place";
  const std::vector<std::string> hooks = hooks_in(testing::read_bytes(settings_file()));
  for (const char* event :
       {"SessionStart", "PostToolUse", "PostToolUseFailure", "UserPromptSubmit"}) {
    EXPECT_EQ(std::count_if(
                  hooks.begin(), hooks.end(),
                  [&](const std::string& h) { return h.starts_with(fmt::format("{}:", event)); }),
              1)
        << event;
  }

  // Shell-form entries of this kiv, put back by hand beside the exec form: both are kiv's.
  write_settings(fmt::format(
      R"({{"hooks":{{"Stop":[{{"matcher":"","hooks":[{{"type":"command","command":"{0} hook-idle"}},)"
      R"({{"type":"command","command":"{0}","args":["hook-idle"]}}]}}],)"
      R"("Notification":[{{"hooks":[{{"type":"command","command":"say done"}}]}}]}}}})",
      program_path(spaced)));
  ASSERT_EQ(run(spaced, {"uninstall-hooks"}).code, 0);
  EXPECT_EQ(hooks_in(testing::read_bytes(settings_file())),
            std::vector<std::string>{"Notification: say done"});
}

// Wrapper scripts whose names start with "kiv-" are other programs: install leaves them and
// adds its own, uninstall leaves them and says so. A renamed kiv removes its own hooks.
TEST_F(SettingsCliTest, WrappersStayAndARenamedKivRemovesItsOwn) {
  const std::string wrappers =
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/home/me/bin/kiv-notify hook-idle"}]}],)"
      R"("PostToolUse":[{"matcher":"","hooks":[{"type":"command","command":"kiv-with-env hook-check"}]}]}})";
  write_settings(wrappers);
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  const std::vector<std::string> hooks = hooks_in(testing::read_bytes(settings_file()));
  EXPECT_TRUE(has(hooks, "Stop: /home/me/bin/kiv-notify hook-idle"))
      << testing::read_bytes(settings_file());
  EXPECT_TRUE(has(hooks, "PostToolUse: kiv-with-env hook-check"));
  EXPECT_TRUE(has(hooks, fmt::format("Stop: {} hook-idle", program_path(KIV_EXECUTABLE))));
  const ProgramRun uninstall = kiv({"uninstall-hooks"});
  ASSERT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_EQ(testing::read_bytes(settings_file()), wrappers);
  for (const char* wrapper : {"kiv-notify is not kiv", "kiv-with-env is not kiv"}) {
    EXPECT_NE(uninstall.err.find(wrapper), std::string::npos) << uninstall.err;
  }

  const fs::path renamed = copy_of_kiv(home() / "bin", "kiv2");
  ASSERT_EQ(run(renamed, {"install-hooks"}).code, 0);
  EXPECT_TRUE(has(hooks_in(testing::read_bytes(settings_file())),
                  fmt::format("Stop: {} hook-idle", program_path(renamed))));
  ASSERT_EQ(run(renamed, {"uninstall-hooks"}).code, 0);
  EXPECT_EQ(testing::read_bytes(settings_file()), wrappers);
}

// A dotfiles file that came with another machine's kiv path: after the install and uninstall,
// nothing kiv calls its own is left, though the first backup held it.
TEST_F(SettingsCliTest, UninstallRemovesKivEntriesFromBeforeTheBackup) {
  write_settings(
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/home/elsewhere/bin/kiv hook-idle"}]}],)"
      R"("PostToolUse":[{"matcher":"","hooks":[{"type":"command","command":"/usr/bin/lint"}]}]}})");
  ASSERT_EQ(kiv({"install-hooks"}).code, 0);
  const ProgramRun uninstall = kiv({"uninstall-hooks"});
  ASSERT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_EQ(hooks_in(testing::read_bytes(settings_file())),
            std::vector<std::string>{"PostToolUse: /usr/bin/lint"});
}

// Valid JSON that strict readers refuse: a byte order mark, a number past a double, a lone
// surrogate, deep nesting. kiv edits the file and gives it back byte for byte.
TEST_F(SettingsCliTest, OddButValidSettingsAreEditedAndGivenBack) {
  const std::string cases[] = {
      "\xEF\xBB\xBF{\n  \"model\": \"opus\"\n}\n",
      "{\"limit\": 1e400}",
      "{\"note\": \"\\ud800\"}",
      "{\"deep\": " + std::string(300, '[') + std::string(300, ']') + "}",
  };
  for (const std::string& original : cases) {
    write_settings(original);
    fs::remove(backup_file());
    const ProgramRun install = kiv({"install-hooks"});
    ASSERT_EQ(install.code, 0) << original << ": " << install.err;
    // (No JSON library here reads all of these: the text is looked at.)
    const std::string installed = testing::read_bytes(settings_file());
    EXPECT_NE(installed.find("\"PostToolUseFailure\""), std::string::npos) << installed;
    const std::size_t kept = original.find_last_not_of(" \n", original.rfind('}') - 1) + 1;
    EXPECT_EQ(installed.substr(0, kept), original.substr(0, kept)) << "what was there stays";
    ASSERT_EQ(kiv({"uninstall-hooks"}).code, 0);
    EXPECT_EQ(testing::read_bytes(settings_file()), original);
  }
  write_settings("{\n  \"model\": \"opus\",\n}\n");
  const ProgramRun refused = kiv({"install-hooks"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("not valid JSON: a key in quotes expected at line 3, column 1"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace kiv::settings_cli
