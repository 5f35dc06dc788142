// kiv uninstall-hooks: takes kiv's hooks out of the host assistant's settings again.
#include <fmt/format.h>

#include "kiv/cli/commands.h"
#include "kiv/os/files.h"
#include "kiv/settings/settings_edit.h"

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
  return finish_settings_edit(
      file,
      remove_hooks(*file.bytes, backup ? std::optional<std::string_view>(*backup) : std::nullopt),
      args.dry_run, {"no kiv hooks in", "removed kiv hooks from"});
}

}  // namespace kiv::commands
