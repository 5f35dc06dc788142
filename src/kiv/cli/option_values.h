#pragma once
// Numbers given on the command line, read strictly: a value out of range, not a number, or NaN
// is refused with one line saying what is accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::commands {

// Of a word from the command line shown back in a refusal (see visible.h, Escape::kBytes).
inline constexpr std::size_t kShownArgumentBytes = 40;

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
