#include "kiv/settings/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/base/error.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kKiv = "/opt/kiv/bin/kiv";

// The settings a fresh home starts with.
std::string home_settings(const std::string& path) {
  return "{\"env\":{\"KIV\":\"" + path + "\",\"LIVE\":\"" + path + " live\"},\"hooks\":{}}";
}

Json command_entry(const std::string& command) {
  return Json{{"matcher", ""},
              {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

TEST(SettingsTest, MergesIntoTheHomeSettings) {
  const SettingsEdit merge = merge_hooks(home_settings(kKiv), kKiv);
  EXPECT_TRUE(merge.changed);
  const Json json = Json::parse(merge.text);
  EXPECT_EQ(json.at("env"),
            Json::parse("{\"KIV\":\"/opt/kiv/bin/kiv\",\"LIVE\":\"/opt/kiv/bin/kiv live\"}"));
  const Json& hooks = json.at("hooks");
  EXPECT_EQ(hooks.at("SessionStart"), Json::array({command_entry("/opt/kiv/bin/kiv hook-start")}));
  EXPECT_EQ(hooks.at("PostToolUse"), Json::array({command_entry("/opt/kiv/bin/kiv hook-check")}));
  EXPECT_EQ(hooks.at("UserPromptSubmit"),
            Json::array({command_entry("/opt/kiv/bin/kiv hook-check")}));
  EXPECT_EQ(hooks.at("Stop"), Json::array({command_entry("/opt/kiv/bin/kiv hook-idle")}));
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
  ASSERT_EQ(post.size(), 2u);
  EXPECT_EQ(post[0].at("matcher"), "Bash");
  EXPECT_EQ(post[1], command_entry("/opt/kiv/bin/kiv hook-check"));

  const SettingsEdit second = merge_hooks(first.text, kKiv);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(Json::parse(second.text), json);
}

TEST(SettingsTest, AMovedKivPointsItsOwnEntriesAtTheNewPath) {
  const std::string other_tools =
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/usr/bin/notify done"}]}]}})";
  const SettingsEdit first = merge_hooks(other_tools, kKiv);
  const SettingsEdit moved = merge_hooks(first.text, "/home/me/.local/bin/kiv");
  EXPECT_TRUE(moved.changed);
  // The same bytes with the path replaced: no second set, nothing else touched.
  std::string expected = first.text;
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
  const Json merged = Json::parse(merge_hooks(two_sets, kKiv).text);
  EXPECT_EQ(merged["hooks"]["Stop"], Json::array({command_entry("/opt/kiv/bin/kiv hook-idle")}));
}

TEST(SettingsTest, EmptyTextIsAnEmptyObject) {
  for (const char* text : {"", "  \n"}) {
    const SettingsEdit merge = merge_hooks(text, kKiv);
    EXPECT_EQ(Json::parse(merge.text).at("hooks").size(), 4u);
  }
}

TEST(SettingsTest, RefusesWhatIsNotASettingsObject) {
  for (const char* text : {"[]", "\"x\"", "42", "null", "{", "not json", "{\"hooks\":[]}",
                           "{\"hooks\":{\"Stop\":{}}}", "{\"hooks\":\"x\"}"}) {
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
    const auto parsed = parse_kiv_command(command);
    ASSERT_TRUE(parsed) << command;
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->subcommand, "hook-check");
  }
  // Neither quoting keeps these from both a POSIX shell and cmd.exe.
  for (const char* path : {"C:/100% kiv/kiv.exe", "C:/$ave/kiv.exe", "C:/a`b/kiv.exe"}) {
    EXPECT_THROW(hook_command(path, "hook-check"), Error) << path;
  }
}

TEST(SettingsTest, KnowsKivsCommandsByTheirShape) {
  for (const char* command : {"/opt/kiv/bin/kiv hook-check", "kiv hook-start",
                              "'/x y/kiv' hook-idle", "\"C:/Program Files/kiv.exe\" hook-idle",
                              "C:/kiv/kiv.exe hook-check", "/usr/local/bin/kiv-0.3 hook-check"}) {
    EXPECT_TRUE(parse_kiv_command(command)) << command;
  }
  for (const char* command :
       {"/usr/bin/lint hook-check", "/opt/kiv/bin/kiv hook-check --verbose",
        "/opt/kiv/bin/kiv status", "/opt/kiv/bin/kiv  hook-check", "'/x y/kiv hook-idle",
        "/opt/kiv/bin/kiv", "hook-check", "/opt/kivy/bin/kivy hook-check",
        "/opt/kiv/bin/kiv hook-check; rm -rf ~"}) {
    EXPECT_FALSE(parse_kiv_command(command)) << command;
  }
  EXPECT_TRUE(parse_kiv_command("/opt/renamed hook-check", "renamed")) << "this binary's name";
}

// Settings as people keep them. Whatever the layout, install touches only its own entries, and
// uninstall given the first backup gives back every byte. Without the backup it finds the
// layout whose install gives this text, which is unique unless the user had an empty list or
// "hooks" object where kiv's install would have made one.
TEST(SettingsTest, UninstallAfterInstallGivesBackTheOriginalBytes) {
  struct Case {
    const char* original;
    bool found_without_backup;
  };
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
    EXPECT_EQ(json.at("hooks").at("Stop").back(), command_entry("/opt/kiv/bin/kiv hook-idle"))
        << installed.text;
    EXPECT_EQ(json.at("hooks").at("SessionStart").back(),
              command_entry("/opt/kiv/bin/kiv hook-start"));
    EXPECT_FALSE(merge_hooks(installed.text, kKiv).changed) << installed.text;
    const SettingsEdit removed = remove_hooks(installed.text, original);
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(removed.text, original) << "installed as:\n" << installed.text;
    const SettingsEdit unaided = remove_hooks(installed.text);
    EXPECT_FALSE(remove_hooks(unaided.text).changed) << "every kiv hook gone: " << unaided.text;
    if (found_without_backup) {
      EXPECT_EQ(unaided.text, original) << "without the backup";
    }
  }
  // A backup that is not what this text was installed from is no help: the text is the guide.
  const std::string installed = merge_hooks("{\n  \"a\": 1\n}\n", kKiv).text;
  EXPECT_EQ(remove_hooks(installed, "{\"other\":true}").text, "{\n  \"a\": 1\n}\n");
}

TEST(SettingsTest, InstallFollowsTheFilesLayout) {
  EXPECT_EQ(merge_hooks("{\n  \"model\": \"opus\"\n}\n", kKiv).text,
            "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n"
            "        \"matcher\": \"\",\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"/opt/kiv/bin/kiv hook-start\"\n          }\n        ]\n"
            "      }\n    ],\n    \"PostToolUse\": [\n      {\n        \"matcher\": \"\",\n"
            "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
            "            \"command\": \"/opt/kiv/bin/kiv hook-check\"\n          }\n        ]\n"
            "      }\n    ],\n    \"UserPromptSubmit\": [\n      {\n        \"matcher\": \"\",\n"
            "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
            "            \"command\": \"/opt/kiv/bin/kiv hook-check\"\n          }\n        ]\n"
            "      }\n    ],\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n"
            "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
            "            \"command\": \"/opt/kiv/bin/kiv hook-idle\"\n          }\n        ]\n"
            "      }\n    ]\n  }\n}\n");
  EXPECT_EQ(
      merge_hooks(R"({"hooks":{"Stop":[]}})", kKiv).text,
      R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv hook-idle"}]}],)"
      R"("SessionStart":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv hook-start"}]}],)"
      R"("PostToolUse":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv hook-check"}]}],)"
      R"("UserPromptSubmit":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv/bin/kiv hook-check"}]}]}})");
}

TEST(SettingsTest, UninstallTakesOnlyKivsHooks) {
  // Edited since the install: kiv's hook shares an entry with the user's, and the kiv path is
  // an old one. Only kiv's hooks go; an emptied list of kiv's own goes with them.
  const std::string edited =
      R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/lint"},)"
      R"({"type":"command","command":"'/old place/kiv' hook-check"}]}],)"
      R"("Stop":[{"matcher":"","hooks":[{"type":"command","command":"/opt/kiv hook-idle"}]}],)"
      R"("Notification":[{"matcher":"","hooks":[{"type":"command","command":"kivy hook-check"}]}]},"x":1})";
  const SettingsEdit removed = remove_hooks(edited);
  EXPECT_TRUE(removed.changed);
  EXPECT_EQ(
      removed.text,
      R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/lint"}]}],)"
      R"("Notification":[{"matcher":"","hooks":[{"type":"command","command":"kivy hook-check"}]}]},"x":1})");
  for (const char* untouched : {"{\"a\":1}", "", "{\"hooks\":{\"Stop\":[]}}"}) {
    const SettingsEdit none = remove_hooks(untouched);
    EXPECT_FALSE(none.changed) << untouched;
    EXPECT_EQ(none.text, untouched);
  }
  EXPECT_THROW(remove_hooks("[1]"), Error);
}

}  // namespace
}  // namespace kiv
