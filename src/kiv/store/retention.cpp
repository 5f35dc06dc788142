#include "kiv/store/retention.h"

#include <charconv>

#include "kiv/os/os.h"

namespace kiv {

std::optional<std::int64_t> parse_retention_days(const std::string& value) {
  std::int64_t days = 0;
  const char* last = value.data() + value.size();
  const auto [end, ec] = std::from_chars(value.data(), last, days);
  if (value.empty() || ec != std::errc() || end != last || days < 0 || days > kMaxRetentionDays)
    return std::nullopt;
  return days * 24 * 60 * 60;
}

std::int64_t retention_seconds() {
  const auto value = os::get_env("KIV_RETENTION_DAYS");
  const auto parsed = value ? parse_retention_days(*value) : std::nullopt;
  return parsed.value_or(kDefaultRetentionDays * 24 * 60 * 60);
}

}  // namespace kiv
