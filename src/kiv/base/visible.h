#pragma once
// Outside text (message bodies, session ids, names from files) made safe to show where control
// bytes would act: a terminal, or a one-line diagnostic.
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Length of the valid UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when the bytes
// there are no valid sequence (stray, overlong, surrogate, truncated, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

enum class LineBreaks { kEscape, kKeep };

// Valid UTF-8 stays as it is, except control characters: C0 and DEL become \xNN (\r, \n, \t
// and \x1b spelt so), C1 (U+0080 to U+009F, which some terminals obey as escapes) becomes
// \uNNNN, and every byte of invalid UTF-8 becomes \xNN. With kKeep, line feed and tab pass.
std::string escape_controls(std::string_view text, LineBreaks line_breaks = LineBreaks::kEscape);

}  // namespace kiv
