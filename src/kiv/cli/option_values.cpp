#include "kiv/cli/option_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "kiv/base/error.h"

namespace kiv::commands {
std::string shown_argument(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 40)) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte >= 0x20 && byte < 0x7f && c != '\\' ? std::string(1, c)
                                                    : fmt::format("\\x{:02x}", byte);
  }
  if (text.size() > 40) out += "...";
  return out;
}

namespace {

double parse_decimal(std::string_view text, double max, std::string_view option,
                     std::string_view accepted) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0 || value > max) {
    throw refused(fmt::format("{} takes {}; got '{}'", option, accepted, shown_argument(text)));
  }
  return value;
}

}  // namespace

std::int64_t parse_ttl_seconds(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kMaxTtlSeconds) {
    throw refused(
        fmt::format("--ttl takes whole seconds from 0 (never expires) to {} (100 years); got '{}'",
                    kMaxTtlSeconds, shown_argument(text)));
  }
  return value;
}

double parse_wait_seconds(std::string_view text) {
  return parse_decimal(
      text, kMaxWaitSeconds, "--wait",
      fmt::format("seconds from 0 to {:.0f} (a week), such as 30 or 0.5", kMaxWaitSeconds));
}

double parse_older_than_hours(std::string_view text) {
  return parse_decimal(
      text, kMaxPruneHours, "--older-than",
      fmt::format("hours from 0 to {:.0f} (ten years), such as 24 or 0.5", kMaxPruneHours));
}

}  // namespace kiv::commands
