#pragma once
// Agent names are path components and markup attribute values, so they are checked before use.
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::size_t kMaxNameLength = 64;

// True for 1 to 64 characters of A-Z a-z 0-9 . _ - that start with a letter, a digit or '_'
// (a leading '-' would read as an option, a leading '.' hides the perch).
bool is_valid_name(std::string_view name);

// Returns the name, or throws a refusal naming `what` ("agent", "sender", ...).
std::string checked_name(std::string_view name, std::string_view what);

}  // namespace kiv
