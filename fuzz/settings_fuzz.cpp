// A settings file as any bytes: the reader never crashes, and on what it takes, kiv's install
// is idempotent and undone exactly, with or without the first backup as the guide.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kiv/base/error.h"
#include "kiv/settings/formats/claude.h"
#include "kiv/settings/json_spans.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = kiv::read_json_spans(text);
  if (root) {
    fuzz::require(root->begin <= root->end && root->end <= text.size(),
                  "the root lies in the text");
  }
  const kiv::SettingsFormat& format = kiv::claude_format();
  constexpr std::string_view kKiv = "/opt/kiv/bin/kiv";
  std::string installed;
  try {
    installed = format.install(text, kKiv).text;
  } catch (const kiv::Error&) {
    fuzz::require(text.find_first_not_of(" \t\r\n") != std::string_view::npos,
                  "blank text is no settings yet, never refused");
    return 0;  // not a settings object, or hooks of another shape: refused
  }
  fuzz::require(!format.install(installed, kKiv).changed, "a second install changes nothing");
  const kiv::SettingsEdit back = format.uninstall(installed, "kiv", text);
  const kiv::SettingsEdit unaided = format.uninstall(installed, "kiv", std::nullopt);
  fuzz::require(!format.uninstall(unaided.text, "kiv", std::nullopt).changed,
                "no kiv hook is left after an uninstall");
  fuzz::require(!format.uninstall(back.text, "kiv", std::nullopt).changed,
                "no kiv hook is left after an uninstall from the backup");
  // The backup is given back unless it held kiv hooks itself.
  if (!format.uninstall(text, "kiv", std::nullopt).changed &&
      text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    fuzz::require(back.text == text, "uninstall with the backup gives back every byte");
  }
  return 0;
}
