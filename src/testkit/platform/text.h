#pragma once
// Text helpers for judging what a child printed.
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD (the Unicode
// standard's recommended practice). The result is valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Exact, case-sensitive substring search anywhere in `haystack`.
bool contains(std::string_view haystack, std::string_view needle);

// The lines of `text` without their line feeds; the last needs none. "" has no lines.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace testkit
