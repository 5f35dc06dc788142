#pragma once
// The seam between kiv and each host's configuration file: one SettingsFormat per host, in a
// file of its own under formats/, listed in formats.cpp. A format says where the host keeps its
// user settings and how kiv's hooks go in and come out again; formats laid out like the first
// host's ("hooks" -> event -> entries) use hook_entries.h and only name their events.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct SettingsEdit {
  std::string text;      // the whole settings document after the edit
  bool changed = false;  // false when the text is unchanged
  // Hooks that look like kiv's but were left, each with the reason, one line each.
  std::vector<std::string> left;
};

struct SettingsFormat {
  std::string_view host;  // the name a user gives for it: "claude"
  // The user settings file under the user's home: <home>/.claude/settings.json.
  std::filesystem::path (*user_settings)(const std::filesystem::path& home);
  // Makes the settings run the kiv at `kiv_path` for every event kiv serves. Empty text counts
  // as no settings yet. Throws a refusal when the text is not settings of this shape.
  SettingsEdit (*install)(std::string_view text, std::string_view kiv_path);
  // Takes every hook that is kiv's (by is_kiv_program, with the running kiv's file name
  // `own_name`) out again. `before_install` is the first backup, the file as it was before
  // kiv: when the text is still just an install into it, that is what comes back.
  SettingsEdit (*uninstall)(std::string_view text, std::string_view own_name,
                            std::optional<std::string_view> before_install);
};

// Every format kiv knows, the first host's first.
std::span<const SettingsFormat* const> settings_formats();
// The format for `host`, or nullptr.
const SettingsFormat* find_settings_format(std::string_view host);

}  // namespace kiv
