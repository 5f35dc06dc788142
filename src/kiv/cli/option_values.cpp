/*
 * Turns the text of numeric options into numbers, or throws a refusal that names the option, what
 * it accepts and the escaped text it got. Whole seconds have their own parser, while the two
 * options that allow fractions share one and differ only in limit and wording.
 */
#include "kiv/cli/option_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "kiv/base/error.h"
#include "kiv/base/visible.h"

namespace kiv::commands {
namespace {

double parse_decimal(std::string_view text, double max, std::string_view option,
                     std::string_view accepted) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "30s" yields 30 with `end` at the
  // "s" and is refused. It also reads "nan", which would pass both range comparisons, hence
  // isfinite.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0 || value > max) {
    throw refused(fmt::format("{} takes {}; got '{}'", option, accepted,
                              escape_controls(text, Escape::kBytes, kShownArgumentBytes)));
  }
  return value;
}

}  // namespace

std::int64_t parse_ttl_seconds(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "1.5" is refused because parsing stops at the point, and a number too large for 64 bits is
  // reported through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kMaxTtlSeconds) {
    throw refused(
        fmt::format("--ttl takes whole seconds from 0 (never expires) to {} (100 years); got '{}'",
                    kMaxTtlSeconds, escape_controls(text, Escape::kBytes, kShownArgumentBytes)));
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
