#pragma once
// kiv's entries in the host assistant's settings: which hook event runs which subcommand. The
// file is the user's: kiv edits it in place, changing only the bytes of its own entries, so the
// layout, the order and every other tool's hooks stay exactly as they were.
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct SettingsEdit {
  std::string text;      // the whole settings document after the edit
  bool changed = false;  // false when the text is unchanged
};

// The command line the host runs for `subcommand`. A POSIX path is single-quoted when it holds
// anything a shell would split or expand. A Windows path (drive letter, forward slashes) is
// double-quoted when it holds a space or the like, which both a POSIX shell and cmd.exe read as
// one word; a Windows path holding $ ` % or " is refused, as no quoting protects it in both.
std::string hook_command(std::string_view kiv_path, std::string_view subcommand);

struct KivCommand {
  std::string path;
  std::string subcommand;  // hook-check, hook-idle or hook-start
};
// A command of the shape hook_command writes, `<path to kiv> hook-check|hook-idle|hook-start`,
// whatever the path; the file name must be kiv's (kiv, kiv.exe, kiv-<version>) or `own_name`.
std::optional<KivCommand> parse_kiv_command(std::string_view command,
                                            std::string_view own_name = {});

// Makes the settings run this kiv for every event it serves: an event without a kiv entry gets
// {"matcher":"","hooks":[{"type":"command","command":...}]} appended, a kiv entry naming another
// path (the binary moved) is pointed at this one, and a second kiv entry for the same event is
// removed. Empty text counts as an empty object. Throws a refusal when the text is not a JSON
// object, or when "hooks" or an event's entry has the wrong type.
SettingsEdit merge_hooks(std::string_view settings_text, std::string_view kiv_path);

// Removes every kiv hook, with the entries and event lists that held nothing else. When the
// text is what merge_hooks made of `before_install` (the first backup), the result is exactly
// that. Otherwise it is the text whose install gives back this one, if there is one, so the
// user's layout, order and bytes stay: {} and [] left by the removal go, except where the
// install went into an empty list or object the user had (seen from where the install put it).
// Throws a refusal as merge_hooks does.
SettingsEdit remove_hooks(std::string_view settings_text,
                          std::optional<std::string_view> before_install = std::nullopt);

}  // namespace kiv
