/*
 * Checks parse_lock_wait against a table of texts: both ends of the range, the first value past
 * each, and malformed numbers.
 */
#include "kiv/store/lock_wait.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(LockWaitTest, ReadsWholeMillisecondsInRange) {
  struct Case {
    const char* value = nullptr;
    std::optional<std::chrono::milliseconds> wait;
  };
  // The twenty nines overflow 64 bits and so fail in the conversion itself, unlike 600001, which
  // converts and fails the range check.
  const Case cases[] = {
      {"0", std::chrono::milliseconds(0)},
      {"250", std::chrono::milliseconds(250)},
      {"600000", std::chrono::milliseconds(600000)},
      {"600001", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lock_wait(c.value), c.wait) << c.value;
  }
}

}  // namespace
}  // namespace kiv
