#pragma once
// Qwen Code's settings: <home>/.qwen/settings.json, laid out and named as the first host's, each
// hook a command line ending in --host qwen.
#include "kiv/settings/formats/format.h"

namespace kiv {

const SettingsFormat& qwen_format();

}  // namespace kiv
