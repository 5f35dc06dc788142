#pragma once
// Gemini CLI's settings: <home>/.gemini/settings.json, with Gemini's own event names, each hook a
// command line ending in --host gemini.
#include "kiv/settings/formats/format.h"

namespace kiv {

const SettingsFormat& gemini_format();

}  // namespace kiv
