/*
 * Pins which texts parse_retention_days() accepts, with both ends of the range.
 */
#include "kiv/store/retention.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(RetentionTest, WholeDaysInRangeOnly) {
  // "36500" and "36501" straddle the upper limit; the twenty nines overflow 64 bits.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"7", 7 * 86400},           {"0", 0},
      {"36500", 36500LL * 86400}, {"36501", std::nullopt},
      {"-1", std::nullopt},       {"1.5", std::nullopt},
      {"7d", std::nullopt},       {" 7", std::nullopt},
      {"", std::nullopt},         {"99999999999999999999", std::nullopt},
  };
  for (const auto& [value, seconds] : cases)
    EXPECT_EQ(parse_retention_days(value), seconds) << value;
}

}  // namespace
}  // namespace kiv
