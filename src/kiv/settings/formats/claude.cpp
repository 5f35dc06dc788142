#include "kiv/settings/formats/claude.h"

#include <array>

#include "kiv/settings/hook_entries.h"

namespace kiv {
namespace {

// A new event goes last: an install then lays entries out as an upgrade of an older install
// leaves them, so uninstall finds the layout either way.
constexpr std::array<HookEvent, 5> kEvents{{
    {"SessionStart", "hook-start"},
    {"PostToolUse", "hook-check"},
    {"UserPromptSubmit", "hook-check"},
    {"Stop", "hook-idle"},
    {"PostToolUseFailure", "hook-check"},
}};

constexpr HookTable kTable{kEvents, HookForm::kExec, {}};

}  // namespace

const SettingsFormat& claude_format() {
  static const SettingsFormat kFormat{
      "claude",
      [](const std::filesystem::path& home) { return home / ".claude" / "settings.json"; },
      [](std::string_view text, std::string_view kiv_path) {
        return merge_hook_entries(text, kTable, kiv_path);
      },
      [](std::string_view text, std::string_view own_name,
         std::optional<std::string_view> before_install) {
        return remove_hook_entries(text, kTable, own_name, before_install);
      },
  };
  return kFormat;
}

}  // namespace kiv
