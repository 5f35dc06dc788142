/*
 * Copies text while turning bytes that could act on a terminal into printable escapes.
 * escape_controls cuts the input to its limit, then picks a byte-wise pass for kBytes or a UTF-8
 * aware pass for the other modes. The latter relies on utf8_sequence_length to tell whole
 * characters from broken bytes.
 */
#include "kiv/base/visible.h"

#include <fmt/format.h>

namespace kiv {
// Reads text[at] unchecked, so `at` must be below text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds narrow the second byte only; later bytes take the full 0x80 to 0xbf. After 0xe0
  // the second byte starts at 0xa0, so the overlong e0 80 80 is rejected, and after 0xf4 it ends
  // at 0x8f, which is U+10FFFF's limit.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

namespace {

void escape_byte(std::string& out, unsigned char byte) { out += fmt::format("\\x{:02x}", byte); }

void escape_bytes(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      escape_byte(out, byte);
    }
  }
}

void escape_utf8(std::string& out, std::string_view text, Escape mode) {
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, at);
      if (length == 0) {
        escape_byte(out, byte);
        // Only one byte is skipped, so valid text right after a broken sequence survives: e2 82 41
        // gives \xe2\x82A.
        ++at;
      } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
        at += 2;
      } else {
        out.append(text.substr(at, length));
        at += length;
      }
      continue;
    }
    ++at;
    const bool keep = mode == Escape::kText && (c == '\n' || c == '\t');
    if ((byte >= 0x20 && byte != 0x7f) || keep) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      escape_byte(out, byte);
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view text, Escape mode, std::size_t max_bytes) {
  // The limit counts input bytes and may split a character, whose remaining bytes then come out as
  // \xNN.
  const std::string_view shown = text.substr(0, max_bytes);
  std::string out;
  out.reserve(shown.size());
  if (mode == Escape::kBytes) {
    escape_bytes(out, shown);
  } else {
    escape_utf8(out, shown, mode);
  }
  if (shown.size() < text.size()) out += "...";
  return out;
}

}  // namespace kiv
