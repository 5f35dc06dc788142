#pragma once
// kiv's entries in a settings document laid out as {"hooks": {EVENT: [ENTRY...]}} with each
// ENTRY {"matcher": "", "hooks": [HOOK...]}: which event runs which subcommand, how an install
// adds them and an uninstall takes them out. The file is the user's: kiv changes only the bytes
// of its own entries, so the layout, the order and every other tool's hooks stay as they were.
#include <optional>
#include <span>
#include <string_view>

#include "kiv/settings/formats/format.h"

namespace kiv {

struct HookEvent {
  std::string_view event;       // the host's name: "PostToolUse"
  std::string_view subcommand;  // what kiv runs for it: "hook-check"
};

// How a hook names kiv: {"command": KIV, "args": [SUBCOMMAND]} or a shell command line.
enum class HookForm { kExec, kShell };

struct HookTable {
  std::span<const HookEvent> events;  // in the order an install appends them
  HookForm form = HookForm::kExec;
  // Empty for the first host; else every hook runs `SUBCOMMAND --host HOST`, so that kiv knows
  // at hook time whose payload it reads and how to answer.
  std::string_view host;
};

// Every event of the table gets a kiv entry, appended as the table's form says when it has
// none. A kiv entry naming another path (the binary moved) or written in the other form is
// rewritten in place, keeping its other keys; a second kiv entry for the same event goes.
// Empty text counts as an empty object. Throws a refusal when the text is not a JSON object,
// or when "hooks" or an event's entry has the wrong type.
SettingsEdit merge_hook_entries(std::string_view text, const HookTable& table,
                                std::string_view kiv_path);

// Removes every kiv hook, under any event, with the entries that held nothing else. An event
// list or "hooks" object that held only kiv's goes too, unless the text shows the user had it
// before: kiv's install appends what it creates at the end, in the table's order, so an emptied
// list elsewhere was the user's and stays, empty. The choice is checked: installing into the
// result must give back the text, or every emptied container goes. When the text is what an
// install made of `before_install`, that comes back, less any kiv hooks it held itself.
SettingsEdit remove_hook_entries(std::string_view text, const HookTable& table,
                                 std::string_view own_name,
                                 std::optional<std::string_view> before_install);

// A format laid out like the first host's takes these as its install and uninstall.
template <const HookTable& table>
SettingsEdit install_hook_table(std::string_view text, std::string_view kiv_path) {
  return merge_hook_entries(text, table, kiv_path);
}
template <const HookTable& table>
SettingsEdit uninstall_hook_table(std::string_view text, std::string_view own_name,
                                  std::optional<std::string_view> before_install) {
  return remove_hook_entries(text, table, own_name, before_install);
}

}  // namespace kiv
