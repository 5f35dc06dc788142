#pragma once
// Facts about the running process itself.
#include <cstdint>

namespace testkit {

// The id of the running process.
std::uint32_t current_process_id() noexcept;

}  // namespace testkit
