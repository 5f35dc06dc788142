// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/cli/commands.h"
#include "kiv/os/os.h"
#include "kiv/settings/formats/claude.h"
#include "kiv/settings/settings_edit.h"

namespace kiv::commands {

int run_install_hooks(const InstallHooksArgs& args) {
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
      args.dry_run, {"kiv hooks are already in", "installed kiv hooks in"});
}

}  // namespace kiv::commands
