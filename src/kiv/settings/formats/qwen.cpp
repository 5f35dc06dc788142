#include "kiv/settings/formats/qwen.h"

#include <array>

#include "kiv/settings/hook_entries.h"

namespace kiv {
namespace {

// A failed tool call fires PostToolUseFailure there, not PostToolUse.
constexpr std::array<HookEvent, 5> kEvents{{
    {"SessionStart", "hook-start"},
    {"PostToolUse", "hook-check"},
    {"PostToolUseFailure", "hook-check"},
    {"UserPromptSubmit", "hook-check"},
    {"Stop", "hook-idle"},
}};

constexpr HookTable kTable{kEvents, HookForm::kShell, "qwen"};

}  // namespace

const SettingsFormat& qwen_format() {
  static const SettingsFormat kFormat{
      "qwen",
      [](const std::filesystem::path& home) { return home / ".qwen" / "settings.json"; },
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
