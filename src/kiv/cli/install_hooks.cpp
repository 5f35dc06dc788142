// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/cli/command.h"
#include "kiv/cli/hook_settings_options.h"
#include "kiv/os/os.h"
#include "kiv/settings/settings_edit.h"

namespace kiv::commands {
namespace {

int run_install_hooks(const HookSettingsArgs& args, Diagnostics& diagnostics) {
  const Host host = host_from_option(args.host);
  const SettingsFormat& format = settings_format_of(host);
  const SettingsFile file = read_settings_file(settings_path(format, args.settings));
  std::filesystem::path kiv;
  try {
    kiv = os::executable_path();
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
  // Forward slashes on Windows too: one spelling of the path, whatever reads it.
  const std::u8string kiv_text = kiv.generic_u8string();
  const int code = finish_settings_edit(
      file, format.install(file.bytes.value_or(""), std::string(kiv_text.begin(), kiv_text.end())),
      args.dry_run, {"kiv hooks are already in", "installed kiv hooks in"}, diagnostics);
  if (host == Host::kCodex && !args.dry_run) {
    // Codex skips a new or changed hook without a word until the user trusts it, and trusting
    // is the user's call: say how.
    fmt::print(
        "Codex runs these hooks only once you trust them: start codex, and where it says \"Hooks "
        "need review\" choose \"Trust all and continue\" (or trust them in its /hooks view).\n");
  }
  return code;
}

}  // namespace

Command install_hooks_command() {
  Command command{
      "install-hooks", "Add kiv's hooks to the host's settings, or point them at this kiv",
      "Each hook runs kiv itself, no shell between (host 2.1.139 or later). Only kiv's own "
      "entries change;\na symbolic link is written through, the file keeps its mode and owner, "
      "and the first backup\n(settings.json.bak) is never overwritten.\n"};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<HookSettingsArgs>();
    add_hook_settings_options(app, *args, "get the hooks", "Print the merged settings instead");
    return [args](Diagnostics& diagnostics) { return run_install_hooks(*args, diagnostics); };
  };
  return command;
}

}  // namespace kiv::commands
