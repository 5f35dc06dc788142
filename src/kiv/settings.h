#pragma once
// kiv's entries in the host assistant's settings: which hook event runs which subcommand.
#include <string>
#include <string_view>

namespace kiv {

struct SettingsMerge {
  std::string text;      // the whole settings document after the merge
  bool changed = false;  // false when every entry was there already
};

// The command line the host runs for `subcommand`: the kiv path (quoted when it holds anything
// a shell would split or expand) and the subcommand.
std::string hook_command(std::string_view kiv_path, std::string_view subcommand);

// Adds, per event, {"matcher":"","hooks":[{"type":"command","command":...}]} unless a hook with
// that command is already in the event's list. Every other key and hook stays as it was. Empty
// text counts as an empty object. Throws a refusal when the text is not a JSON object, or when
// "hooks" or an event's entry has the wrong type.
SettingsMerge merge_hooks(std::string_view settings_text, std::string_view kiv_path);

}  // namespace kiv
