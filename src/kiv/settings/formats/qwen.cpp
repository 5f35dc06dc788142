/*
 * Binds a table of five events to the shared install and uninstall templates. The shell form and
 * the host name in the table make each hook one command line, such as `/opt/kiv hook-idle --host
 * qwen` for Stop.
 */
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
      install_hook_table<kTable>,
      uninstall_hook_table<kTable>,
  };
  return kFormat;
}

}  // namespace kiv
