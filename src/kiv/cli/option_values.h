#pragma once
// Numbers given on the command line, read strictly: a value out of range, not a number, or NaN
// is refused with one line saying what is accepted.
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::commands {

// A word from the command line, safe to show on one line: printable ASCII as is, any other byte
// as \xNN, cut short when long.
std::string shown_argument(std::string_view text);

// --ttl: whole seconds from 0 (never expires) to 100 years.
inline constexpr std::int64_t kMaxTtlSeconds = 3'155'760'000;
std::int64_t parse_ttl_seconds(std::string_view text);

// --wait: seconds, fractions allowed, from 0 to a week.
inline constexpr double kMaxWaitSeconds = 7 * 24 * 3600;
double parse_wait_seconds(std::string_view text);

// --older-than: hours, fractions allowed, from 0 to ten years.
inline constexpr double kMaxPruneHours = 10 * 365 * 24;
double parse_older_than_hours(std::string_view text);

}  // namespace kiv::commands
