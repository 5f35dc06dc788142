#pragma once
// The first host's settings: <home>/.claude/settings.json, hooks in the exec form.
#include "kiv/settings/formats/format.h"

namespace kiv {

const SettingsFormat& claude_format();

}  // namespace kiv
