#pragma once
// What the host keeps of one hook's additionalContext. It counts the string as it decoded it,
// in UTF-16 code units; above the cap the model gets a 2 KB preview and a file path instead.
// Measured on host 2.1.328: 10,000 units pass whole, 10,001 do not (and 5,000 x U+1F600 pass,
// 5,001 do not). The host test host_cap_is_what_kiv_assumes measures it again on the pinned host.
#include <cstddef>

#include "kiv/delivery/host.h"
#include "kiv/delivery/markup.h"

namespace kiv {

// A host's cap on one hook's context: how much, counted how.
struct ContextCap {
  std::size_t size;
  Measure measure;
};

inline constexpr std::size_t kHostContextCap = 10'000;
inline constexpr ContextCap kHostCap{kHostContextCap, Measure::kHostUnits};

// Codex 0.177.3 keeps a hook's context whole up to 10,000 bytes of UTF-8 and cuts its middle
// beyond (9,977 bytes passed whole, 10,007 did not; 3,200 x "€" passed, 3,300 did not). Gemini
// CLI 0.72.0 and Qwen Code 0.24.4 kept 30,000 characters whole: the first host's cap serves.
inline constexpr ContextCap kCodexCap{10'000, Measure::kUtf8Bytes};

constexpr ContextCap context_cap(Host host) { return host == Host::kCodex ? kCodexCap : kHostCap; }

}  // namespace kiv
