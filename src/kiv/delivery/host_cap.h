#pragma once
// What the host keeps of one hook's additionalContext. It counts the string as it decoded it,
// in UTF-16 code units; above the cap the model gets a 2 KB preview and a file path instead.
// Measured on host 2.1.328: 10,000 units pass whole, 10,001 do not (and 5,000 x U+1F600 pass,
// 5,001 do not). The host test host_cap_is_what_kiv_assumes measures it again on the pinned host.
#include <cstddef>

#include "kiv/delivery/markup.h"

namespace kiv {

// A host's cap on one hook's context: how much, counted how.
struct ContextCap {
  std::size_t size;
  Measure measure;
};

inline constexpr std::size_t kHostContextCap = 10'000;
inline constexpr ContextCap kHostCap{kHostContextCap, Measure::kHostUnits};

}  // namespace kiv
