#pragma once
// One message as it is handed over, whichever store it came from.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

struct Message {
  std::string id;         // the spool row id, or the inbox file's stem
  std::string from;       // the sender as the store recorded it (maybe no valid name); empty: none
  std::string body;       // raw bytes; may hold invalid UTF-8
  std::int64_t sent = 0;  // Unix seconds
  // A message too big for one hand-over goes cut: `body` is its start, `left_out` the bytes that
  // did not fit, and `kiv show <agent> <rest_id>` prints the whole of it.
  std::size_t left_out = 0;
  std::string rest_id;
};

// The most a message may hold: deliver refuses more, and larger inbox files are set aside.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

}  // namespace kiv
