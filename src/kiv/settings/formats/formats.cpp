#include <array>

#include "kiv/settings/formats/claude.h"
#include "kiv/settings/formats/format.h"

namespace kiv {

std::span<const SettingsFormat* const> settings_formats() {
  static const std::array<const SettingsFormat*, 1> kFormats = {&claude_format()};
  return kFormats;
}

const SettingsFormat* find_settings_format(std::string_view host) {
  for (const SettingsFormat* format : settings_formats()) {
    if (format->host == host) return format;
  }
  return nullptr;
}

}  // namespace kiv
