#pragma once
#include <chrono>
#include <cstdint>

namespace kiv {

// Wall-clock Unix seconds, the unit of the spool's created_at.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wall-clock nanoseconds since 1970, the stamp of inbox file names.
inline std::int64_t unix_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kiv
