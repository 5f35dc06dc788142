// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/cli/command.h"
#include "kiv/os/os.h"
#include "kiv/settings/settings_edit.h"

namespace kiv::commands {
namespace {

struct InstallHooksArgs {
  std::optional<std::string> settings;
  bool dry_run = false;
};

int run_install_hooks(const InstallHooksArgs& args) {
  const SettingsFile file = read_settings_file(settings_path(args.settings));
  std::filesystem::path kiv;
  try {
    kiv = os::executable_path();
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
  // Forward slashes on Windows too: "C:/Tools/kiv.exe" runs from a POSIX shell and cmd.exe.
  const std::u8string kiv_text = kiv.generic_u8string();
  return finish_settings_edit(
      file, merge_hooks(file.bytes.value_or(""), std::string(kiv_text.begin(), kiv_text.end())),
      args.dry_run, {"kiv hooks are already in", "installed kiv hooks in"});
}

}  // namespace

Command install_hooks_command() {
  Command command{
      "install-hooks", "Add kiv's hooks to the host's settings, or point them at this kiv",
      "Only kiv's own entries change; a symbolic link is written through, the file keeps its "
      "mode,\nand the first backup (settings.json.bak) is never overwritten.\n"};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<InstallHooksArgs>();
    app.add_option("--settings", args->settings,
                   "Settings file (default: <home>/.claude/settings.json)");
    app.add_flag("--dry-run", args->dry_run, "Print the merged settings instead");
    return [args](Diagnostics&) { return run_install_hooks(*args); };
  };
  return command;
}

}  // namespace kiv::commands
