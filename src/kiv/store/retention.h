#pragma once
// How long kiv keeps a message after handing it over (or after it expired) before removing it
// from the spool: KIV_RETENTION_DAYS, a whole number of days from 0 to 36500; 7 when unset.
#include <cstdint>
#include <optional>
#include <string>

namespace kiv {

inline constexpr std::int64_t kDefaultRetentionDays = 7;
inline constexpr std::int64_t kMaxRetentionDays = 36500;

// The retention in seconds for the variable's value; nullopt when the value is no whole number
// of days in range (the caller keeps the default and may say so).
std::optional<std::int64_t> parse_retention_days(const std::string& value);

// KIV_RETENTION_DAYS in seconds; the default when it is unset, empty or invalid, and an invalid
// value is noted (notices.h).
std::int64_t retention_seconds();

}  // namespace kiv
