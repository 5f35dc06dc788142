// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/cli/command.h"
#include "kiv/os/os.h"
#include "kiv/settings/formats/claude.h"
#include "kiv/settings/settings_edit.h"

namespace kiv::commands {
namespace {

struct InstallHooksArgs {
  std::optional<std::string> settings;
  bool dry_run = false;
};

int run_install_hooks(const InstallHooksArgs& args, Diagnostics& diagnostics) {
  const SettingsFormat& format = claude_format();
  const SettingsFile file = read_settings_file(settings_path(format, args.settings));
  std::filesystem::path kiv;
  try {
    kiv = os::executable_path();
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
  // Forward slashes on Windows too: one spelling of the path, whatever reads it.
  const std::u8string kiv_text = kiv.generic_u8string();
  return finish_settings_edit(
      file, format.install(file.bytes.value_or(""), std::string(kiv_text.begin(), kiv_text.end())),
      args.dry_run, {"kiv hooks are already in", "installed kiv hooks in"}, diagnostics);
}

}  // namespace

Command install_hooks_command() {
  Command command{
      "install-hooks", "Add kiv's hooks to the host's settings, or point them at this kiv",
      "Each hook runs kiv itself, no shell between (host 2.1.139 or later). Only kiv's own "
      "entries change;\na symbolic link is written through, the file keeps its mode and owner, "
      "and the first backup\n(settings.json.bak) is never overwritten.\n"};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<InstallHooksArgs>();
    app.add_option("--settings", args->settings,
                   "Settings file (default: <home>/.claude/settings.json)");
    app.add_flag("--dry-run", args->dry_run, "Print the merged settings instead");
    return [args](Diagnostics& diagnostics) { return run_install_hooks(*args, diagnostics); };
  };
  return command;
}

}  // namespace kiv::commands
