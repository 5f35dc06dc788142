// kiv uninstall-hooks: takes kiv's hooks out of the host assistant's settings again.
#include <fmt/format.h>

#include "kiv/commands/commands.h"
#include "kiv/files.h"
#include "kiv/settings.h"
#include "kiv/settings_file.h"

namespace kiv::commands {

int run_uninstall_hooks(const UninstallHooksArgs& args) {
  const SettingsFile file = read_settings_file(settings_path(args.settings));
  if (!file.bytes) {
    fmt::print("no settings file at {}; nothing to remove\n", path_text(file.named));
    return 0;
  }
  // The first backup is the file as it was before kiv: when the text is still just kiv's install
  // into it, that is exactly what to give back.
  const auto backup = try_read_file(settings_backup(file));
  const SettingsEdit edit =
      remove_hooks(*file.bytes, backup ? std::optional<std::string_view>(*backup) : std::nullopt);
  if (args.dry_run) {
    fmt::print("{}", edit.text);
    return 0;
  }
  if (!edit.changed) {
    fmt::print("no kiv hooks in {}\n", path_text(file.named));
    return 0;
  }
  if (const auto backup = write_settings_file(file, edit.text)) {
    fmt::print("kept the previous settings as {}\n", path_text(*backup));
  }
  fmt::print("removed kiv hooks from {}\n", path_text(file.named));
  return 0;
}

}  // namespace kiv::commands
