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

}  // namespace kiv
