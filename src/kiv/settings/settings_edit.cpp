/*
 * Settles which format, file and program name a settings command works with, then carries out the
 * end of an edit. Warnings come first, then a dry run or an unchanged text returns before anything
 * is written.
 */
#include "kiv/settings/settings_edit.h"

#include <fmt/format.h>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/perch.h"

namespace kiv::commands {

const SettingsFormat& settings_format_of(Host host) {
  const SettingsFormat* format = find_settings_format(host_name(host));
  if (!format) throw failure(fmt::format("kiv knows no settings format for {}", host_name(host)));
  return *format;
}

std::filesystem::path settings_path(const SettingsFormat& format,
                                    const std::optional<std::string>& given) {
  // The home directory is looked up only when no path was given.
  return given ? utf8_path(*given) : format.user_settings(user_home());
}

std::string own_program_name() {
  try {
    return path_text(os::executable_path().filename());
  } catch (const std::exception&) {
    return "kiv";  // the usual name still finds the usual entries
  }
}

int finish_settings_edit(const SettingsFile& file, const SettingsEdit& edit, bool dry_run,
                         const EditWords& words, Diagnostics& diagnostics) {
  for (const std::string& left : edit.left) diagnostics.warn(left);
  // Tested before `changed`, so a dry run prints the whole document even when the edit altered
  // nothing.
  if (dry_run) {
    fmt::print("{}", edit.text);
    return 0;
  }
  if (!edit.changed) {
    fmt::print("{} {}\n", words.unchanged, path_text(file.named));
    return 0;
  }
  // A path comes back only when this call made the backup, so later edits don't announce one.
  if (const auto backup = write_settings_file(file, edit.text)) {
    fmt::print("kept the previous settings as {}\n", path_text(*backup));
  }
  fmt::print("{} {}\n", words.done, path_text(file.named));
  return 0;
}

}  // namespace kiv::commands
