#pragma once
// One message as it is handed over, whichever store it came from.
#include <cstdint>
#include <string>

namespace kiv {

struct Message {
  std::string id;         // the spool row id, or the inbox file's stem
  std::string from;       // the sender as the store recorded it (maybe no valid name); empty: none
  std::string body;       // raw bytes; may hold invalid UTF-8
  std::int64_t sent = 0;  // Unix seconds
};

}  // namespace kiv
