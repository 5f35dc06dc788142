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
      install_hook_table<kTable>,
      uninstall_hook_table<kTable>,
  };
  return kFormat;
}

}  // namespace kiv
