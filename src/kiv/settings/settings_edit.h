#pragma once
// What install-hooks and uninstall-hooks share: where the settings are, and how an edit of
// them ends (printed for a dry run, left alone when nothing changed, else written and said).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/diagnostics.h"
#include "kiv/delivery/host.h"
#include "kiv/settings/formats/format.h"
#include "kiv/settings/settings_file.h"

namespace kiv::commands {

// The format of `host`'s settings (settings/formats/).
const SettingsFormat& settings_format_of(Host host);

// The settings file given, else the format's user settings under the user's home.
std::filesystem::path settings_path(const SettingsFormat& format,
                                    const std::optional<std::string>& given);

// The file name of the running kiv, which its own hooks name.
std::string own_program_name();

struct EditWords {
  std::string_view unchanged;  // "kiv hooks are already in"
  std::string_view done;       // "installed kiv hooks in"
};
// The hooks the edit left are said as warnings.
int finish_settings_edit(const SettingsFile& file, const SettingsEdit& edit, bool dry_run,
                         const EditWords& words, Diagnostics& diagnostics);

}  // namespace kiv::commands
