#pragma once
// Codex's hooks: <home>/.codex/hooks.json (or $CODEX_HOME/hooks.json), laid out and named as the
// first host's, each hook a command line ending in --host codex.
#include "kiv/settings/formats/format.h"

namespace kiv {

const SettingsFormat& codex_format();

}  // namespace kiv
