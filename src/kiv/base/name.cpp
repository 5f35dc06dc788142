/*
 * Tests names against an ASCII whitelist and turns a bad one into a refusal that shows it.
 */
#include "kiv/base/name.h"

#include <fmt/format.h>

#include "kiv/base/error.h"
#include "kiv/base/visible.h"

namespace kiv {
namespace {

// Of a refused name, shown back.
constexpr std::size_t kShownNameBytes = 80;

// Explicit ranges do not depend on the locale and turn down every byte of a non-ASCII UTF-8
// character.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool is_valid_name(std::string_view name) {
  // Barring a leading dot excludes "." and ".."; as no separator is allowed either, a valid name
  // is a single path component.
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '.' || name.front() == '-')
    return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string checked_name(std::string_view name, std::string_view what) {
  if (!is_valid_name(name)) {
    throw refused(
        fmt::format("invalid {} name '{}': use 1 to {} of A-Z a-z 0-9 . _ - starting with a "
                    "letter, a digit or '_'",
                    what, escape_controls(name, Escape::kBytes, kShownNameBytes), kMaxNameLength));
  }
  return std::string(name);
}

}  // namespace kiv
