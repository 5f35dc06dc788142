#include "kiv/base/name.h"

#include <fmt/format.h>

#include "kiv/base/error.h"

namespace kiv {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Shows a refused name safely on one line: printable ASCII as is, every other byte as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 80)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  if (text.size() > 80) out += "...";
  return out;
}

}  // namespace

bool is_valid_name(std::string_view name) {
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
                    what, printable(name), kMaxNameLength));
  }
  return std::string(name);
}

}  // namespace kiv
