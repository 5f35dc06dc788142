// kiv install-hooks: merges kiv's hooks into the host assistant's settings.
#include <fmt/format.h>

#include <system_error>

#include "kiv/commands/commands.h"
#include "kiv/error.h"
#include "kiv/files.h"
#include "kiv/os/os.h"
#include "kiv/perch.h"
#include "kiv/settings.h"

namespace kiv::commands {

int run_install_hooks(const InstallHooksArgs& args) {
  const std::filesystem::path path =
      args.settings ? utf8_path(*args.settings) : user_home() / ".claude" / "settings.json";
  const auto previous = read_file_if_present(path);
  std::filesystem::path kiv;
  try {
    kiv = os::executable_path();
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
  const std::u8string kiv_text = kiv.generic_u8string();
  const SettingsMerge merge =
      merge_hooks(previous.value_or(""), std::string(kiv_text.begin(), kiv_text.end()));
  if (args.dry_run) {
    fmt::print("{}", merge.text);
    return 0;
  }
  if (!merge.changed) {
    fmt::print("kiv hooks are already in {}\n", path_text(path));
    return 0;
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      throw failure(
          fmt::format("cannot create {}: {}", path_text(path.parent_path()), ec.message()));
  }
  if (previous) {
    auto backup = path;
    backup += ".bak";
    write_file_atomic(backup, *previous);
    fmt::print("kept the previous settings as {}\n", path_text(backup));
  }
  write_file_atomic(path, merge.text);
  fmt::print("installed kiv hooks in {}\n", path_text(path));
  return 0;
}

}  // namespace kiv::commands
