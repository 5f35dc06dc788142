// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/cli/commands.h"
#include "kiv/os/os.h"
#include "kiv/settings/settings_edit.h"

namespace kiv::commands {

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

}  // namespace kiv::commands
