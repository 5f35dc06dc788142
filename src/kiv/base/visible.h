#pragma once
// Outside text (message bodies, session ids, names from files, words from the command line) made
// safe to show where control bytes would act: a terminal, or a one-line diagnostic. The one
// escaper for such text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Length of the valid UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when the bytes
// there are no valid sequence (stray, overlong, surrogate, truncated, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

enum class Escape {
  // One line: valid UTF-8 stays, control characters become escapes: C0 and DEL \xNN (\r, \n, \t
  // and \x1b spelt so), C1 (U+0080 to U+009F, which some terminals obey) \uNNNN, and every byte
  // of invalid UTF-8 \xNN.
  kLine,
  // As kLine, but line feed and tab pass: text shown whole on a terminal.
  kText,
  // A word echoed back whose every byte matters (a refused name or option value): printable
  // ASCII as is, every other byte and the backslash \xNN.
  kBytes,
};

// The most escape_controls makes of one byte of text: a DEL, or a byte of invalid UTF-8, is shown
// as four (\x7f).
inline constexpr std::size_t kMaxEscapeGrowth = 4;

// `text` escaped in `mode`. With `max_bytes`, only that many bytes of `text` are shown, followed
// by "..." when there were more.
std::string escape_controls(std::string_view text, Escape mode = Escape::kLine,
                            std::size_t max_bytes = std::string_view::npos);

}  // namespace kiv
