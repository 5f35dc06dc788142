#include "kiv/settings/formats/gemini.h"

#include <array>

#include "kiv/settings/hook_entries.h"

namespace kiv {
namespace {

// Gemini refuses the first host's names ("Invalid hook event name"). BeforeAgent is its prompt
// event, AfterAgent its stop.
constexpr std::array<HookEvent, 4> kEvents{{
    {"SessionStart", "hook-start"},
    {"AfterTool", "hook-check"},
    {"BeforeAgent", "hook-check"},
    {"AfterAgent", "hook-idle"},
}};

constexpr HookTable kTable{kEvents, HookForm::kShell, "gemini"};

}  // namespace

const SettingsFormat& gemini_format() {
  static const SettingsFormat kFormat{
      "gemini",
      [](const std::filesystem::path& home) { return home / ".gemini" / "settings.json"; },
      install_hook_table<kTable>,
      uninstall_hook_table<kTable>,
  };
  return kFormat;
}

}  // namespace kiv
