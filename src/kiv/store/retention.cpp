/*
 * Turns the retention setting from days into seconds, with the default in place of an unusable
 * value.
 */
#include "kiv/store/retention.h"

#include <fmt/format.h>

#include <charconv>

#include "kiv/base/notices.h"
#include "kiv/os/os.h"

namespace kiv {

std::optional<std::int64_t> parse_retention_days(const std::string& value) {
  std::int64_t days = 0;
  const char* last = value.data() + value.size();
  const auto [end, ec] = std::from_chars(value.data(), last, days);
  // from_chars stops at the first character that does not fit, so "7d" leaves `end` short of
  // `last`; too many digits set `ec`. The range check keeps the product below at 3153600000 at
  // most.
  if (value.empty() || ec != std::errc() || end != last || days < 0 || days > kMaxRetentionDays)
    return std::nullopt;
  return days * 24 * 60 * 60;
}

std::int64_t retention_seconds() {
  const auto value = os::get_env("KIV_RETENTION_DAYS");
  // Empty counts as unset here, without the note.
  if (!value || value->empty()) return kDefaultRetentionDays * 24 * 60 * 60;
  if (const auto parsed = parse_retention_days(*value)) return *parsed;
  // A typo must not pass for a setting: the user learns which value counts instead.
  note(
      fmt::format("KIV_RETENTION_DAYS='{}' is no whole number of days from 0 to {}; messages "
                  "are kept {} days",
                  *value, kMaxRetentionDays, kDefaultRetentionDays));
  return kDefaultRetentionDays * 24 * 60 * 60;
}

}  // namespace kiv
