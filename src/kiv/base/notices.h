#pragma once
// What a run has to tell the user that is no failure: kiv directories it made private, files it
// left alone. Gathered during the run and said once, as one line, by the run's Diagnostics
// (diagnostics.h), which alone prints; a loop that meets the same file twice says it once.
#include <cstdint>
#include <optional>
#include <string>

namespace kiv {

// A directory of ours that group or others could use has been restricted to its owner.
// `old_mode`: its permission bits as text ("0775"); empty where there are none (Windows).
void note_made_private(const std::string& dir_text, const std::string& old_mode);
// Anything else worth one clause; the same text twice is kept once.
void note(const std::string& text);
// True when something was noted since the last take_notices().
bool notices_pending();
// Everything noted since the last call, as one line without the "kiv: " prefix; nullopt when
// there is nothing. Clears what it returns.
std::optional<std::string> take_notices();

}  // namespace kiv
