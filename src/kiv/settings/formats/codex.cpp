#include "kiv/settings/formats/codex.h"

#include <array>

#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/settings/hook_entries.h"

namespace kiv {
namespace {

constexpr std::array<HookEvent, 4> kEvents{{
    {"SessionStart", "hook-start"},
    {"PostToolUse", "hook-check"},
    {"UserPromptSubmit", "hook-check"},
    {"Stop", "hook-idle"},
}};

// Command lines: the exec form with "args" is not known to work there.
constexpr HookTable kTable{kEvents, HookForm::kShell, "codex"};

}  // namespace

const SettingsFormat& codex_format() {
  static const SettingsFormat kFormat{
      "codex",
      [](const std::filesystem::path& home) {
        // Codex keeps its configuration in CODEX_HOME when that is set.
        if (const auto codex_home = os::get_env("CODEX_HOME"); codex_home && !codex_home->empty()) {
          return utf8_path(*codex_home) / "hooks.json";
        }
        return home / ".codex" / "hooks.json";
      },
      install_hook_table<kTable>,
      uninstall_hook_table<kTable>,
  };
  return kFormat;
}

}  // namespace kiv
