/*
 * Checks the merge of kiv's hooks into a settings text where every hook is a single shell command
 * line. The text and kiv's path go into merge_hooks, which returns the new text and whether it
 * changed, and hook_command spells the command with the quotes a shell needs. An entry counts as
 * present only if its command is the same, path included.
 */
#include "kiv/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/error.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kKiv = "/opt/kiv/bin/kiv";

// The settings a fresh home starts with.
std::string home_settings(const std::string& path) {
  return "{\"env\":{\"KIV\":\"" + path + "\",\"LIVE\":\"" + path + " live\"},\"hooks\":{}}";
}

Json command_entry(const std::string& command) {
  // ordered_json compares members in order, so matcher before hooks and type before command are
  // part of each expectation.
  return Json{{"matcher", ""},
              {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

TEST(SettingsTest, MergesIntoTheHomeSettings) {
  const SettingsMerge merge = merge_hooks(home_settings(kKiv), kKiv);
  EXPECT_TRUE(merge.changed);
  const Json json = Json::parse(merge.text);
  EXPECT_EQ(json.at("env"),
            Json::parse("{\"KIV\":\"/opt/kiv/bin/kiv\",\"LIVE\":\"/opt/kiv/bin/kiv live\"}"));
  const Json& hooks = json.at("hooks");
  // Each list is compared whole, so a second entry for the event would fail too. Two of the four
  // events run hook-check.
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
  const SettingsMerge first = merge_hooks(own, kKiv);
  const Json json = Json::parse(first.text);
  EXPECT_EQ(json.at("model"), "x");
  EXPECT_EQ(json.at("z"), Json::array({1, 2}));
  EXPECT_EQ(json.at("hooks").at("Notification").size(), 1u);
  const Json& post = json.at("hooks").at("PostToolUse");
  // Stops the test here, since reading post[1] from a shorter const array would be undefined.
  ASSERT_EQ(post.size(), 2u);
  EXPECT_EQ(post[0].at("matcher"), "Bash");
  EXPECT_EQ(post[1], command_entry("/opt/kiv/bin/kiv hook-check"));

  const SettingsMerge second = merge_hooks(first.text, kKiv);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(Json::parse(second.text), json);
}

TEST(SettingsTest, AnotherKivPathIsAnotherCommand) {
  const SettingsMerge first = merge_hooks("{}", kKiv);
  const SettingsMerge second = merge_hooks(first.text, "/other/kiv");
  EXPECT_TRUE(second.changed);
  // The entry for the first path stays and the one for /other/kiv is added beside it, so Stop has
  // two.
  EXPECT_EQ(Json::parse(second.text).at("hooks").at("Stop").size(), 2u);
}

TEST(SettingsTest, EmptyTextIsAnEmptyObject) {
  for (const char* text : {"", "  \n"}) {
    const SettingsMerge merge = merge_hooks(text, kKiv);
    // One list for each of the four events.
    EXPECT_EQ(Json::parse(merge.text).at("hooks").size(), 4u);
  }
}

TEST(SettingsTest, RefusesWhatIsNotASettingsObject) {
  for (const char* text : {"[]", "\"x\"", "42", "null", "{", "not json", "{\"hooks\":[]}",
                           "{\"hooks\":{\"Stop\":{}}}", "{\"hooks\":\"x\"}"}) {
    // The exit code is checked as well as the type, which EXPECT_THROW alone would not do.
    try {
      merge_hooks(text, kKiv);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ExitCode::kRefused) << text;
    }
  }
}

TEST(SettingsTest, QuotesPathsAShellWouldSplit) {
  EXPECT_EQ(hook_command("/usr/bin/kiv", "hook-check"), "/usr/bin/kiv hook-check");
  // A drive-letter path gets single quotes like any other path with a space.
  EXPECT_EQ(hook_command("C:/Program Files/kiv.exe", "hook-idle"),
            "'C:/Program Files/kiv.exe' hook-idle");
  EXPECT_EQ(hook_command("/a/it's/kiv", "hook-start"), "'/a/it'\\''s/kiv' hook-start");
  // There is no space in this path, but unquoted a shell would expand $HOME.
  EXPECT_EQ(hook_command("/a/$HOME/kiv", "x"), "'/a/$HOME/kiv' x");
}

}  // namespace
}  // namespace kiv
