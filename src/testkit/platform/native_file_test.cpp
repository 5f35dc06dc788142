/*
 * Drives write_all_with with lambdas in place of a real file, so that short writes, a write that
 * takes nothing and empty input can each be staged exactly.
 */
#include "testkit/platform/native_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testkit::detail {
namespace {

TEST(WriteAllTest, ContinuesPartialWritesInOrder) {
  std::string written;
  std::vector<std::size_t> offered;
  const auto write_some = [&](std::string_view rest) {
    offered.push_back(rest.size());
    const std::size_t n = std::min<std::size_t>(rest.size(), 3);
    written.append(rest.substr(0, n));
    return n;
  };
  // The callback takes at most 3 bytes a call, so 8 bytes go out as 3, 3 and 2, and the remainders
  // offered are 8, 5 and 2.
  write_all_with(write_some, "abcdefgh", "ctx");
  EXPECT_EQ(written, "abcdefgh");
  EXPECT_EQ(offered, (std::vector<std::size_t>{8, 5, 2}));
}

TEST(WriteAllTest, WriteTakingNothingIsAnError) {
  int calls = 0;
  const auto write_some = [&](std::string_view rest) -> std::size_t {
    // Takes 2 of the 3 bytes, then none. The second answer must end the loop with an error, since
    // retrying could go on forever.
    return ++calls == 1 ? rest.size() - 1 : 0;
  };
  try {
    write_all_with(write_some, "abc", "writing to x");
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), "WriteZero");
    EXPECT_EQ(error.text(), "writing to x: write accepted no bytes");
  }
  EXPECT_EQ(calls, 2);
}

TEST(WriteAllTest, EmptyInputWritesNothing) {
  int calls = 0;
  write_all_with(
      [&](std::string_view) -> std::size_t {
        ++calls;
        return 0;
      },
      "", "ctx");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace testkit::detail
