#pragma once
// What waits for an agent: unexpired spool rows plus inbox files, counted without handing any
// over (listings, prune's verdict, removal's refusal).
#include <cstdint>

#include "kiv/store/perch.h"

namespace kiv {

// Reads only; never creates a spool. Throws kiv::Error when the spool or the inbox cannot be
// read.
std::int64_t count_waiting(const Perch& perch, std::int64_t now);

}  // namespace kiv
