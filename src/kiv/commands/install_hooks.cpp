// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <fmt/format.h>

#include <system_error>

#include "kiv/commands/commands.h"
#include "kiv/error.h"
#include "kiv/files.h"
#include "kiv/os/os.h"
#include "kiv/perch.h"
#include "kiv/settings.h"
#include "kiv/settings_file.h"

namespace kiv::commands {

std::filesystem::path settings_path(const std::optional<std::string>& given) {
  return given ? utf8_path(*given) : user_home() / ".claude" / "settings.json";
}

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
  const SettingsEdit merge =
      merge_hooks(file.bytes.value_or(""), std::string(kiv_text.begin(), kiv_text.end()));
  if (args.dry_run) {
    fmt::print("{}", merge.text);
    return 0;
  }
  if (file.bytes && !merge.changed) {
    fmt::print("kiv hooks are already in {}\n", path_text(file.named));
    return 0;
  }
  if (const auto backup = write_settings_file(file, merge.text)) {
    fmt::print("kept the previous settings as {}\n", path_text(*backup));
  }
  fmt::print("installed kiv hooks in {}\n", path_text(file.named));
  return 0;
}

}  // namespace kiv::commands
