/*
 * Checks how kiv's hook entries are put into a host's settings text, taken out again, and told
 * apart from other tools' hooks. A text and kiv's path go in, and a SettingsEdit comes back with
 * the new text, whether it changed, and notes on hooks left alone. What install gives is then
 * mostly fed to a second install, which must change nothing, or to uninstall, which must lead back
 * to the original. Results are compared as parsed JSON where content counts and as strings where
 * layout counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "kiv/base/error.h"
#include "kiv/settings/formats/claude.h"
#include "kiv/settings/hook_command.h"
#include "kiv/settings/hook_entries.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

// Nothing in this path needs quoting, so its shell form is the bare path, a space and the
// subcommand. The upgrade test below relies on that when it builds older entries by replacing
// text.
constexpr const char* kKiv = "/opt/kiv/bin/kiv";

// The settings a fresh home starts with.
std::string home_settings(const std::string& path) {
  // The path goes into the JSON unescaped, so it must hold no double quote or backslash.
  return "{\"env\":{\"KIV\":\"" + path + "\",\"LIVE\":\"" + path + " live\"},\"hooks\":{}}";
}

// Goes through claude_format(), so the events and the exec form the tests expect are that
// format's, while AnotherHostIsNamedInEveryHook passes tables of its own.
SettingsEdit merge_hooks(std::string_view text, std::string_view kiv_path) {
  return claude_format().install(text, kiv_path);
}
// The backup comes before the name here but after it in uninstall(), because more tests vary the
// backup than the name. With the defaults there is no backup, and the program must be called kiv.
SettingsEdit remove_hooks(std::string_view text,
                          std::optional<std::string_view> before_install = std::nullopt,
                          std::string_view own_name = "kiv") {
  return claude_format().uninstall(text, own_name, before_install);
}

// The shell form: one string holds the program and its subcommand, and there is no args key.
Json command_entry(const std::string& command) {
  return Json{{"matcher", ""},
              {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}
// The entry install-hooks writes: the program and its argument, no shell between.
Json exec_entry(const std::string& program, const std::string& subcommand) {
  // ordered_json keeps an object's members as a sequence and compares them in order, so type,
  // command, args is part of what every comparison with this entry checks.
  return Json{{"matcher", ""},
              {"hooks", Json::array({Json{{"type", "command"},
                                          {"command", program},
                                          {"args", Json::array({subcommand})}}})}};
}

TEST(SettingsTest, MergesIntoTheHomeSettings) {
  const SettingsEdit merge = merge_hooks(home_settings(kKiv), kKiv);
  EXPECT_TRUE(merge.changed);
  const Json json = Json::parse(merge.text);
  // The env values hold kiv's path as well, one of them followed by a word like a subcommand.
  // Install must leave them alone, since only what lies under hooks is its to edit.
  EXPECT_EQ(json.at("env"),
            Json::parse("{\"KIV\":\"/opt/kiv/bin/kiv\",\"LIVE\":\"/opt/kiv/bin/kiv live\"}"));
  const Json& hooks = json.at("hooks");
  // Comparing the whole array checks the entry and also that it is the only one for its event.
  // Five events share three subcommands, with hook-check serving three of them.
  EXPECT_EQ(hooks.at("SessionStart"), Json::array({exec_entry(kKiv, "hook-start")}));
  EXPECT_EQ(hooks.at("PostToolUse"), Json::array({exec_entry(kKiv, "hook-check")}));
  EXPECT_EQ(hooks.at("PostToolUseFailure"), Json::array({exec_entry(kKiv, "hook-check")}));
  EXPECT_EQ(hooks.at("UserPromptSubmit"), Json::array({exec_entry(kKiv, "hook-check")}));
  EXPECT_EQ(hooks.at("Stop"), Json::array({exec_entry(kKiv, "hook-idle")}));
  // Keys keep their order: env first, as it was.
  EXPECT_EQ(json.begin().key(), "env");
}

TEST(SettingsTest, KeepsOtherHooksAndKeysAndIsIdempotent) {
  const std::string own =
      R"({"model":"x","hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]}],"Notification":[{"matcher":"","hooks":[{"type":"command","command":"notify"}]}]},"z":[1,2]})";
  const SettingsEdit first = merge_hooks(own, kKiv);
  const Json json = Json::parse(first.text);
  EXPECT_EQ(json.at("model"), "x");
  EXPECT_EQ(json.at("z"), Json::array({1, 2}));
  EXPECT_EQ(json.at("hooks").at("Notification").size(), 1u);
  const Json& post = json.at("hooks").at("PostToolUse");
  // An assertion that stops the test, because post is const and indexing a const array past its
  // end is undefined. Two entries are expected because kiv adds its own after the user's Bash
  // entry; joining that entry would limit kiv's hook to the Bash matcher.
  ASSERT_EQ(post.size(), 2u);
  EXPECT_EQ(post[0].at("matcher"), "Bash");
  EXPECT_EQ(post[1], exec_entry(kKiv, "hook-check"));

  // The second install reads the output of the first, so it must recognise the exec entries it has
  // just written and add nothing.
  const SettingsEdit second = merge_hooks(first.text, kKiv);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(Json::parse(second.text), json);
}

TEST(SettingsTest, AMovedKivPointsItsOwnEntriesAtTheNewPath) {
  const std::string other_tools =
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/usr/bin/notify done"}]}]}})";
  const SettingsEdit first = merge_hooks(other_tools, kKiv);
  // Only the path differs from the first install, so kiv must know its entries by their shape and
  // not by the full path.
  const SettingsEdit moved = merge_hooks(first.text, "/home/me/.local/bin/kiv");
  EXPECT_TRUE(moved.changed);
  // The same bytes with the path replaced: no second set, nothing else touched.
  std::string expected = first.text;
  // The loop ends because the new path does not contain the old one, so each replacement leaves
  // one match fewer. A new path that contained kKiv would be found again without end.
  for (std::size_t at; (at = expected.find(kKiv)) != std::string::npos;) {
    expected.replace(at, std::string_view(kKiv).size(), "/home/me/.local/bin/kiv");
  }
  EXPECT_EQ(moved.text, expected);
  EXPECT_EQ(Json::parse(moved.text)["hooks"]["Stop"][0]["hooks"][0]["command"],
            "/usr/bin/notify done");

  // Two sets from two places (and a quoted one) become one set at the new path.
  const std::string two_sets =
      R"({"hooks":{"Stop":[)"
      R"({"matcher":"","hooks":[{"type":"command","command":"'/old place/kiv' hook-idle"}]},)"
      R"({"matcher":"","hooks":[{"type":"command","command":"/opt/kiv hook-idle"}]}]}})";
  // Both Stop entries run a program named kiv with hook-idle. Rewriting each in place would leave
  // two equal entries and run the hook twice, so one has to go.
  const Json merged = Json::parse(merge_hooks(two_sets, kKiv).text);
  EXPECT_EQ(merged["hooks"]["Stop"], Json::array({exec_entry(kKiv, "hook-idle")}));
}

TEST(SettingsTest, EmptyTextIsAnEmptyObject) {
  // Text without any value counts as {}. A lone byte order mark does not:
  // OddButValidFilesAreEdited expects that to be refused.
  for (const char* text : {"", "  \n"}) {
    const SettingsEdit merge = merge_hooks(text, kKiv);
    // One list for each of the five events.
    EXPECT_EQ(Json::parse(merge.text).at("hooks").size(), 5u);
  }
}

TEST(SettingsTest, RefusesWhatIsNotASettingsObject) {
  // Three kinds of refusal: JSON whose top level is no object, text that is not JSON, and an
  // object whose hooks or event list has the wrong type. A null top level is refused, although a
  // null under hooks is accepted by the round-trip test below.
  for (const char* text : {"[]", "\"x\"", "42", "null", "{", "not json", "{\"hooks\":[]}",
                           "{\"hooks\":{\"Stop\":{}}}", "{\"hooks\":\"x\"}"}) {
    // Written out instead of EXPECT_THROW because the exit code is checked too. ADD_FAILURE is
    // reached only when merge_hooks returns normally.
    try {
      merge_hooks(text, kKiv);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ExitCode::kRefused) << text;
    }
  }
}

TEST(SettingsTest, SpellsTheCommandForTheShellsThatRunIt) {
  struct Case {
    const char* path;
    const char* command;
  };
  // The start of the path picks the quoting: a single slash gets single quotes, a drive letter or
  // two slashes get double quotes. In /a/it's/kiv the apostrophe closes the quoted part, stands
  // alone behind a backslash, and a new quoted part opens, which a POSIX shell joins into one
  // word. Inside double quotes, as in O'Brien, an apostrophe needs nothing.
  const Case cases[] = {
      {"/usr/bin/kiv", "/usr/bin/kiv hook-check"},
      {"/a b/kiv", "'/a b/kiv' hook-check"},
      {"/a/it's/kiv", "'/a/it'\\''s/kiv' hook-check"},
      {"/a/$HOME/kiv", "'/a/$HOME/kiv' hook-check"},
      // Windows: drive letter and forward slashes, double quotes only when needed.
      {"C:/Tools/kiv.exe", "C:/Tools/kiv.exe hook-check"},
      {"C:/Program Files/kiv/kiv.exe", "\"C:/Program Files/kiv/kiv.exe\" hook-check"},
      {"D:/Users/O'Brien (work)/kiv.exe", "\"D:/Users/O'Brien (work)/kiv.exe\" hook-check"},
      {"//server/share/kiv tools/kiv.exe", "\"//server/share/kiv tools/kiv.exe\" hook-check"},
  };
  for (const auto& c : cases) {
    const std::string command = hook_command(c.path, "hook-check");
    EXPECT_EQ(command, c.command);
    // Parsing must undo the quoting exactly. If it did not, kiv would fail to recognise an entry
    // it wrote for such a path, and a later install would add a second one.
    const auto parsed = parse_kiv_command(command);
    ASSERT_TRUE(parsed) << command;
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->subcommand, "hook-check");
  }
  // Neither quoting keeps these from both a POSIX shell and cmd.exe.
  for (const char* path : {"C:/100% kiv/kiv.exe", "C:/$ave/kiv.exe", "C:/a`b/kiv.exe"}) {
    // cmd.exe expands % inside double quotes, a POSIX shell expands $ and backquotes there, and
    // single quotes do not quote for cmd.exe. The path /a/$HOME/kiv above is accepted because
    // single quotes are enough for it.
    EXPECT_THROW(hook_command(path, "hook-check"), Error) << path;
  }
}

TEST(SettingsTest, KnowsKivsCommandsByTheirShape) {
  // The program's file name decides, whatever its directory: kiv, with .exe or a version such as
  // -0.3 allowed after it, quoted in either style.
  for (const char* command : {"/opt/kiv/bin/kiv hook-check", "kiv hook-start",
                              "'/x y/kiv' hook-idle", "\"C:/Program Files/kiv.exe\" hook-idle",
                              "C:/kiv/kiv.exe hook-check", "/usr/local/bin/kiv-0.3 hook-check"}) {
    EXPECT_TRUE(parse_kiv_command(command)) << command;
  }
  // Near misses: another program name, a subcommand that is no hook, two spaces, an unclosed
  // quote, a missing part, or more text after the subcommand. A match here would let uninstall
  // delete a hook of the user's or install rewrite it. A directory called kiv-tools does not make
  // its program kiv's.
  for (const char* command :
       {"/usr/bin/lint hook-check", "/opt/kiv/bin/kiv hook-check --verbose",
        "/opt/kiv/bin/kiv status", "/opt/kiv/bin/kiv  hook-check", "'/x y/kiv hook-idle",
        "/opt/kiv/bin/kiv", "hook-check", "/opt/kivy/bin/kivy hook-check",
        "/opt/kiv/bin/kiv hook-check; rm -rf ~", "/home/me/bin/kiv-notify hook-idle",
        "kiv-with-env hook-check", "/opt/kiv-tools/kiv-x hook-check"}) {
    EXPECT_FALSE(parse_kiv_command(command)) << command;
  }
  EXPECT_TRUE(parse_kiv_command("/opt/renamed hook-check", "renamed")) << "this binary's name";
}

// Settings as people keep them. Whatever the layout, install touches only its own entries, and
// uninstall given the first backup gives back every byte. Without the backup it finds the
// layout whose install gives this text, which is unique unless the user had an empty list or
// "hooks" object where kiv's install would have made one.
TEST(SettingsTest, UninstallAfterInstallGivesBackTheOriginalBytes) {
  // The flag is false where the installed text does not show what stood there before, as with
  // {"hooks":{}}, which could as well have been {}. For those cases the byte comparison without a
  // backup is skipped; that all kiv hooks are gone is still checked.
  struct Case {
    const char* original;
    bool found_without_backup;
  };
  // The layouts differ in line ends, tabs, indent, spacing and a missing final newline. An empty
  // Stop list can be found again without the backup because install fills it where it stands: Stop
  // then comes before SessionStart, while a fresh install starts with SessionStart.
  const Case cases[] = {
      {"{}\n", true},
      {"{\"hooks\":{}}", false},
      {R"({"env":{"KIV":"/opt/kiv/bin/kiv"},"hooks":{}})", false},
      {"{\n  \"model\": \"opus\",\n  \"z\": [1, 2, 3]\n}\n", true},
      {"{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n"
       "        \"matcher\": \"Bash\",\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"/usr/bin/lint\"\n"
       "          }\n        ]\n      }\n    ]\n  }\n}\n",
       true},
      {"{\r\n\t\"permissions\" : {\"allow\" : [\"Bash(ls)\"]},\r\n\t\"hooks\" : {\r\n"
       "\t\t\"Stop\" : [ ],\r\n\t\t\"Notification\" : [{\"hooks\":[{\"type\":\"command\","
       "\"command\":\"say hi\"}]}]\r\n\t}\r\n}",
       true},
      {"{ \"hooks\": null, \"z\": [1, 2, 3] }", false},
      {"{\n    \"hooks\": {\n        \"Stop\": []\n    },\n    \"after\": true\n}", true},
      {"{\n}\n", false},
      {"{\"hooks\":{\"Stop\":[{\"matcher\":\"\",\"hooks\":[{\"type\":\"command\","
       "\"command\":\"/usr/bin/notify\"}]}]}}",
       true},
  };
  for (const auto& [original, found_without_backup] : cases) {
    const SettingsEdit installed = merge_hooks(original, kKiv);
    ASSERT_TRUE(installed.changed) << original;
    const Json json = Json::parse(installed.text);
    // Uses back() because a user's own Stop entry may stand before kiv's.
    EXPECT_EQ(json.at("hooks").at("Stop").back(), exec_entry(kKiv, "hook-idle")) << installed.text;
    EXPECT_EQ(json.at("hooks").at("SessionStart").back(), exec_entry(kKiv, "hook-start"));
    EXPECT_FALSE(merge_hooks(installed.text, kKiv).changed) << installed.text;
    // Here the original plays the part of the backup, and the result must match it to the byte,
    // even for the cases whose flag is false.
    const SettingsEdit removed = remove_hooks(installed.text, original);
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(removed.text, original) << "installed as:\n" << installed.text;
    const SettingsEdit unaided = remove_hooks(installed.text);
    // Holds for every case, flagged or not: where the original layout cannot be told, the result
    // may differ from it in an empty list or object but not by a remaining kiv hook.
    EXPECT_FALSE(remove_hooks(unaided.text).changed) << "every kiv hook gone: " << unaided.text;
    if (found_without_backup) {
      EXPECT_EQ(unaided.text, original) << "without the backup";
    }
  }
  // A backup that is not what this text was installed from is no help: the text is the guide.
  const std::string installed = merge_hooks("{\n  \"a\": 1\n}\n", kKiv).text;
  // Installing into {"other":true} would not have given this text, so handing that backup back
  // would lose the key a. The result has to come from the text itself.
  EXPECT_EQ(remove_hooks(installed, "{\"other\":true}").text, "{\n  \"a\": 1\n}\n");
}

TEST(SettingsTest, InstallFollowsTheFilesLayout) {
  // The file's two-space indent carries on at every new level, hooks goes in after the last key,
  // and the final newline stays. The whole text is compared, so it also fixes the order of a fresh
  // install's events, with PostToolUseFailure last and not beside PostToolUse.
  EXPECT_EQ(merge_hooks("{\n  \"model\": \"opus\"\n}\n", kKiv).text, R"({
  "model": "opus",
  "hooks": {
    "SessionStart": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "/opt/kiv/bin/kiv",
            "args": [
              "hook-start"
            ]
          }
        ]
      }
    ],
    "PostToolUse": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "/opt/kiv/bin/kiv",
            "args": [
              "hook-check"
            ]
          }
        ]
      }
    ],
    "UserPromptSubmit": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "/opt/kiv/bin/kiv",
            "args": [
              "hook-check"
            ]
          }
        ]
      }
    ],
    "Stop": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "/opt/kiv/bin/kiv",
            "args": [
              "hook-idle"
            ]
          }
        ]
      }
    ],
    "PostToolUseFailure": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "/opt/kiv/bin/kiv",
            "args": [
              "hook-check"
            ]
          }
        ]
      }
    ]
  }
}
)");
  // A text on one line stays on one line. The empty Stop list is filled in place and so stays
  // first, and the other four events follow in their usual order.
  EXPECT_EQ(
      merge_hooks(R"({"hooks":{"Stop":[]}})", kKiv).text,
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-idle"]}]}],"SessionStart":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-start"]}]}],"PostToolUse":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-check"]}]}],"UserPromptSubmit":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-check"]}]}],"PostToolUseFailure":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-check"]}]}]}})");
}

TEST(SettingsTest, UninstallTakesOnlyKivsHooks) {
  // Edited since the install: kiv's hook shares an entry with the user's, and the kiv path is
  // an old one. Only kiv's hooks go; an emptied list of kiv's own goes with them.
  const std::string edited =
      R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/lint"},)"
      R"({"type":"command","command":"'/old place/kiv' hook-check"}]}],)"
      R"("Stop":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv hook-idle"}]}],)"
      R"("Notification":[{"matcher":"","hooks":[{"type":"command","command":"kivy hook-check"}]}]},"x":1})";
  // No backup is given, so what goes is decided from the text alone.
  const SettingsEdit removed = remove_hooks(edited);
  EXPECT_TRUE(removed.changed);
  // In PostToolUse only the second hook goes, and the entry stays for the sake of lint. The Stop
  // entry held nothing but kiv's hook, so the entry and then the list go too. In Notification,
  // kivy is another program and stays.
  EXPECT_EQ(
      removed.text,
      R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/lint"}]}],)"
      R"("Notification":[{"matcher":"","hooks":[{"type":"command","command":"kivy hook-check"}]}]},"x":1})");
  // Without a kiv hook to take out, the text comes back as it was: an empty text does not become
  // {}, and a Stop list the user left empty is not tidied away.
  for (const char* untouched : {"{\"a\":1}", "", "{\"hooks\":{\"Stop\":[]}}"}) {
    const SettingsEdit none = remove_hooks(untouched);
    EXPECT_FALSE(none.changed) << untouched;
    EXPECT_EQ(none.text, untouched);
  }
  EXPECT_THROW(remove_hooks("[1]"), Error);
}

// kiv's own entries of an older kiv, written as shell command lines, become the exec form in
// place: keys of the user's (a timeout) stay, the order stays, one step per entry.
TEST(SettingsTest, InstallTurnsKivsShellEntriesIntoTheExecForm) {
  // The two entries differ from kKiv's fresh ones in different ways: the first has an old, quoted
  // path and a timeout, the second has the right path but the wrong form.
  const std::string older =
      R"({"hooks":{"PostToolUse":[{"matcher":"","hooks":[{"type":"command","command":"'/old place/kiv' hook-check","timeout":5}]}],)"
      R"("Stop":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv hook-idle"}]}]}})";
  const SettingsEdit merged = merge_hooks(older, kKiv);
  const Json json = Json::parse(merged.text);
  // args goes in directly after command and ahead of the user's timeout, and the ordered
  // comparison would fail if it were added at the end.
  EXPECT_EQ(
      json["hooks"]["PostToolUse"][0]["hooks"][0],
      Json::parse(
          R"({"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-check"],"timeout":5})"));
  EXPECT_EQ(json["hooks"]["Stop"], Json::array({exec_entry(kKiv, "hook-idle")}));
  EXPECT_EQ(json["hooks"].begin().key(), "PostToolUse") << "rewritten where it stood";
  EXPECT_FALSE(merge_hooks(merged.text, kKiv).changed);

  // An upgrade in place lays the file out as a fresh install does, so the backup still tells
  // uninstall what to give back.
  for (const char* original : {"{}\n", "{\n  \"model\": \"opus\"\n}\n"}) {
    // An older install is made from a new one by turning each exec entry back into a single
    // command line, so both have the same events and layout.
    std::string old_install = merge_hooks(original, kKiv).text;
    for (const std::string sub : {"hook-start", "hook-check", "hook-idle"}) {
      // The spaces must match the indent that InstallFollowsTheFilesLayout shows: twelve before
      // args, fourteen before its item.
      const std::string exec =
          "\"command\": \"/opt/kiv/bin/kiv\",\n            \"args\": [\n"
          "              \"" +
          sub + "\"\n            ]";
      const std::string compact = "\"command\":\"/opt/kiv/bin/kiv\",\"args\":[\"" + sub + "\"]";
      // Only one of the two spellings occurs in a given layout; the search for the other finds
      // nothing and does no harm.
      for (const std::string& form : {exec, compact}) {
        const std::string quote = form == exec ? "\"command\": \"" : "\"command\":\"";
        // This ends because the new text has a space after kiv where both forms have a closing
        // quote, so a replaced entry no longer matches.
        for (std::size_t at; (at = old_install.find(form)) != std::string::npos;) {
          old_install.replace(at, form.size(), quote + "/opt/kiv/bin/kiv " + sub + "\"");
        }
      }
    }
    // If install's layout changes, the patterns above stop matching and the checks below would
    // compare the exec form with itself. This stops the test before that can pass unnoticed.
    ASSERT_EQ(old_install.find("args"), std::string::npos) << old_install;
    const SettingsEdit upgraded = merge_hooks(old_install, kKiv);
    // The same bytes as a fresh install, which is what lets the first backup be matched with an
    // upgraded file.
    EXPECT_EQ(upgraded.text, merge_hooks(original, kKiv).text);
    EXPECT_EQ(remove_hooks(old_install, std::nullopt).text, original) << "an older install";
    EXPECT_EQ(remove_hooks(upgraded.text, original).text, original);
  }
  // Both forms are kiv's to remove; a shell-form entry of the user's stays.
  const std::string both = merge_hooks(older, kKiv).text;
  // One entry holds three hooks: kiv's in shell form, kiv's in exec form, and one of the user's.
  // The entry outlives the first two because the third is still in it.
  const SettingsEdit removed = remove_hooks(
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"kiv hook-idle"},)"
      R"({"type":"command","command":"/opt/kiv/bin/kiv","args":["hook-idle"]},)"
      R"({"type":"command","command":"say done"}]}]}})");
  EXPECT_EQ(
      removed.text,
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"say done"}]}]}})");
  // Nothing but kiv's hooks was in this text, so the emptied lists go and the hooks key with them.
  EXPECT_EQ(Json::parse(remove_hooks(both).text), Json::parse("{}"));
  EXPECT_EQ(command_entry("kiv hook-idle")["hooks"][0]["command"], "kiv hook-idle");
}

// Hooks of other tools that run a hook subcommand through a wrapper are not kiv's: install adds
// its own beside them, uninstall leaves them and says so. A renamed kiv knows its own entries.
TEST(SettingsTest, WrappersAreNotKivsAndARenamedKivKnowsItsOwn) {
  // One wrapper is in shell form and the other in exec form, so the name check is tried on both.
  const std::string wrappers =
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/home/me/bin/kiv-notify hook-idle"}]}],)"
      R"("PostToolUse":[{"matcher":"","hooks":[{"type":"command","command":"kiv-with-env","args":["hook-check"]}]}]}})";
  const SettingsEdit installed = merge_hooks(wrappers, kKiv);
  const Json json = Json::parse(installed.text);
  EXPECT_EQ(json["hooks"]["Stop"][0]["hooks"][0]["command"], "/home/me/bin/kiv-notify hook-idle");
  EXPECT_EQ(json["hooks"]["Stop"][1], exec_entry(kKiv, "hook-idle"));
  EXPECT_EQ(json["hooks"]["PostToolUse"][0]["hooks"][0]["command"], "kiv-with-env");
  const SettingsEdit removed = remove_hooks(installed.text);
  // No backup is passed, and still every byte comes back, with both wrappers in place.
  EXPECT_EQ(removed.text, wrappers);
  // left holds a note for each hook that runs one of kiv's subcommands under a name that is not
  // kiv's. Here the notes come in the order of the text, Stop before PostToolUse.
  ASSERT_EQ(removed.left.size(), 2u);
  EXPECT_NE(removed.left[0].find("kiv-notify is not kiv"), std::string::npos) << removed.left[0];
  EXPECT_NE(removed.left[1].find("kiv-with-env is not kiv"), std::string::npos) << removed.left[1];

  const std::string renamed = merge_hooks("{}", "/usr/local/bin/kiv2").text;
  EXPECT_EQ(Json::parse(renamed)["hooks"]["Stop"],
            Json::array({exec_entry("/usr/local/bin/kiv2", "hook-idle")}));
  // Install is given no name of its own, only the path, and must still recognise entries whose
  // program is kiv2.
  EXPECT_FALSE(merge_hooks(renamed, "/usr/local/bin/kiv2").changed);
  EXPECT_FALSE(remove_hooks(renamed, std::nullopt, "kiv").changed) << "kiv2 is not kiv's name";
  // All five entries are reported and none is removed, so a user who uninstalls under the wrong
  // name learns why the hooks are still there.
  EXPECT_EQ(remove_hooks(renamed, std::nullopt, "kiv").left.size(), 5u);
  const SettingsEdit own = remove_hooks(renamed, std::nullopt, "kiv2");
  EXPECT_EQ(own.text, "{}");
  EXPECT_TRUE(own.left.empty());
}

// A backup that holds kiv entries of its own (a dotfiles file from another machine): uninstall
// takes those out too, so nothing kiv calls its own is left.
TEST(SettingsTest, UninstallTakesKivEntriesThatCameBeforeTheBackup) {
  const std::string dotfiles =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n"
      "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
      "            \"command\": \"/home/other/bin/kiv hook-idle\"\n          }\n        ]\n"
      "      }\n    ],\n    \"Notification\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"say hi\"\n          }\n"
      "        ]\n      }\n    ]\n  }\n}\n";
  const std::string installed = merge_hooks(dotfiles, kKiv).text;
  // The backup matches the installed text here, but handing it back unchanged would leave the
  // other machine's hook-idle entry in place.
  const SettingsEdit removed = remove_hooks(installed, dotfiles);
  EXPECT_TRUE(removed.changed);
  // A plain search is enough because the dotfiles mention kiv nowhere but in that one command.
  EXPECT_EQ(removed.text.find("kiv"), std::string::npos) << removed.text;
  // Compared as JSON, so the test does not fix the layout left behind once the Stop list is gone.
  EXPECT_EQ(
      Json::parse(removed.text),
      Json::parse(
          R"({"hooks":{"Notification":[{"hooks":[{"type":"command","command":"say hi"}]}]}})"));
}

// Valid JSON that a strict reader refuses is still a settings file: kiv edits it and keeps
// what it does not understand byte for byte. What is not JSON is refused with the reason.
TEST(SettingsTest, OddButValidFilesAreEdited) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // These hold a byte order mark, numbers outside the range of a double, surrogates without their
  // partner, and 300 nested arrays. The results are checked as text because Json::parse itself
  // would refuse some of them.
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"model\": \"opus\"}\n",
      "{\"big\": 1e400, \"small\": -1E-400}",
      "{\"odd\": \"\\ud800 and \\udc00 alone\", \"pair\": \"\\ud83d\\ude00\"}",
      "{\"deep\": " + deep + "}",
  };
  for (const std::string& original : cases) {
    const SettingsEdit installed = merge_hooks(original, kKiv);
    ASSERT_TRUE(installed.changed) << original;
    // The new hooks member goes in after the last one, so everything before the final brace must
    // come through unaltered.
    const std::string before_close = original.substr(0, original.rfind('}'));
    EXPECT_EQ(installed.text.substr(0, before_close.size()), before_close)
        << "what was there stays";
    EXPECT_EQ(remove_hooks(installed.text, original).text, original);
    EXPECT_EQ(remove_hooks(installed.text).text, original);
  }
  struct Refusal {
    std::string text;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"{\n  \"a\": 1,\n}", "a key in quotes expected at line 3, column 1"},
      {"{\"a\": \"\xff\"}", "not UTF-8"},
      {"{\"a\": 01}", "',' or '}' expected"},
      {"{\"a\": \"\\x\"}", "unknown escape"},
      {"\xEF\xBB\xBF", "ends where a value belongs"},
      {std::string(300, '['), "ends inside a value"},
  };
  for (const auto& [text, reason] : refusals) {
    // The message must carry both the particular reason and the general statement that the text is
    // not valid JSON.
    try {
      merge_hooks(text, kKiv);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
    }
  }
}

// A format for another host names it in every hook, in either form, and knows its own hooks
// again by that name or none; the shell form quotes the path as a shell needs.
TEST(SettingsTest, AnotherHostIsNamedInEveryHook) {
  // Two events are enough here, and the two tables differ only in the form, so the same text can
  // be carried from one to the other.
  constexpr std::array<HookEvent, 2> kEvents{
      {{"PostToolUse", "hook-check"}, {"Stop", "hook-idle"}}};
  const HookTable shell{kEvents, HookForm::kShell, "codex"};
  const HookTable exec{kEvents, HookForm::kExec, "codex"};
  const SettingsEdit by_shell = merge_hook_entries("{}", shell, "/opt/my kiv/kiv");
  // The host follows the subcommand in the command line, and the path is quoted because of its
  // space.
  EXPECT_EQ(Json::parse(by_shell.text)["hooks"]["Stop"],
            Json::array({command_entry("'/opt/my kiv/kiv' hook-idle --host codex")}));
  EXPECT_FALSE(merge_hook_entries(by_shell.text, shell, "/opt/my kiv/kiv").changed);
  const SettingsEdit by_exec = merge_hook_entries(by_shell.text, exec, "/opt/my kiv/kiv");
  // In the exec form the path stays unquoted, as no shell splits it, and each word after it is an
  // item of its own in args.
  EXPECT_EQ(
      Json::parse(by_exec.text)["hooks"]["Stop"][0]["hooks"][0],
      Json::parse(
          R"({"type":"command","command":"/opt/my kiv/kiv","args":["hook-idle","--host","codex"]})"));
  EXPECT_EQ(merge_hook_entries(by_exec.text, shell, "/opt/my kiv/kiv").text, by_shell.text)
      << "and back, in place";
  // Once without a backup and once with one, each form must lead back to the bare object.
  EXPECT_EQ(remove_hook_entries(by_exec.text, exec, "kiv", std::nullopt).text, "{}");
  EXPECT_EQ(remove_hook_entries(by_shell.text, shell, "kiv", "{}").text, "{}");
  EXPECT_TRUE(parse_kiv_command("kiv hook-check --host gemini"));
  // After the subcommand only --host and one plain name may follow. A missing value, a name like
  // Gemini!, an extra word or another option makes the command someone else's.
  for (const char* command : {"kiv hook-check --host", "kiv hook-check --host Gemini!",
                              "kiv hook-check --host a b", "kiv hook-check --verbose x"}) {
    EXPECT_FALSE(parse_kiv_command(command)) << command;
  }
}

}  // namespace
}  // namespace kiv
