// kiv uninstall-hooks: takes kiv's hooks out of the host assistant's settings again.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kiv/cli/command.h"
#include "kiv/cli/hook_settings_options.h"
#include "kiv/os/files.h"
#include "kiv/settings/settings_edit.h"

namespace kiv::commands {
namespace {

int run_uninstall_hooks(const HookSettingsArgs& args, Diagnostics& diagnostics) {
  const Host host = host_from_option(args.host);
  const SettingsFormat& format = settings_format_of(host);
  const SettingsFile file = read_settings_file(settings_path(format, args.settings));
  if (!file.bytes) {
    fmt::print("no settings file at {}; nothing to remove\n", path_text(file.named));
    return 0;
  }
  // The first backup is the file as it was before kiv: when the text is still just kiv's install
  // into it, that is exactly what to give back.
  const auto backup = try_read_file(settings_backup(file));
  const SettingsEdit edit =
      format.uninstall(*file.bytes, own_program_name(),
                       backup ? std::optional<std::string_view>(*backup) : std::nullopt);
  // No backup: there was no file before kiv's install, which started it as "{}\n". Give back
  // the absence rather than a file kiv made.
  if (!backup && edit.changed && edit.text == "{}\n" && file.named == file.target) {
    for (const std::string& left : edit.left) diagnostics.warn(left);
    if (args.dry_run) return 0;
    remove_settings_file(file);
    fmt::print("removed kiv hooks and {}, which kiv had made\n", path_text(file.named));
    return 0;
  }
  return finish_settings_edit(file, edit, args.dry_run,
                              {"no kiv hooks in", "removed kiv hooks from"}, diagnostics);
}

}  // namespace

Command uninstall_hooks_command() {
  Command command{"uninstall-hooks", "Remove kiv's hooks from the host's settings", ""};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<HookSettingsArgs>();
    add_hook_settings_options(app, *args, "lose the hooks", "Print the settings without them");
    return [args](Diagnostics& diagnostics) { return run_uninstall_hooks(*args, diagnostics); };
  };
  return command;
}

}  // namespace kiv::commands
