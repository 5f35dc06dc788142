/*
 * Gathers the hosts' formats in one fixed list and finds one by its exact, case-sensitive name.
 * The list is built on first use and lives as long as the program, so the returned span and
 * pointers stay valid.
 */
#include <array>

#include "kiv/settings/formats/claude.h"
#include "kiv/settings/formats/codex.h"
#include "kiv/settings/formats/format.h"
#include "kiv/settings/formats/gemini.h"
#include "kiv/settings/formats/qwen.h"

namespace kiv {

std::span<const SettingsFormat* const> settings_formats() {
  static const std::array<const SettingsFormat*, 4> kFormats = {&claude_format(), &codex_format(),
                                                                &gemini_format(), &qwen_format()};
  return kFormats;
}

const SettingsFormat* find_settings_format(std::string_view host) {
  for (const SettingsFormat* format : settings_formats()) {
    if (format->host == host) return format;
  }
  return nullptr;
}

}  // namespace kiv
