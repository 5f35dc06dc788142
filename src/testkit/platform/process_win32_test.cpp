// What only Windows children have: exit codes beyond a byte, and an environment of
// case-insensitive names that Windows expects sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform_test_support.h"
#include "testkit/platform/process.h"
#include "testkit/platform/win32_text.h"

namespace testkit::test {
namespace {

TEST(Win32ChildTest, ExitCodesGoBeyondAByte) {
  const Finished done = run(child_command({"exit", "1000"}));
  EXPECT_EQ(done.code, 1000);
  EXPECT_EQ(done.output.out, "");
  EXPECT_EQ(done.output.err, "");
}

bool same_name(const std::string& a, const char* b) { return _stricmp(a.c_str(), b) == 0; }

// Names differ only by case on Windows: an override replaces the inherited entry of any case.
TEST(Win32ChildTest, EnvironmentOverridesMatchNamesWithoutCase) {
  const ScopedEnv inherited("PLATFORM_TEST_MIXED", "from the parent");
  const ScopedEnv kept("PLATFORM_TEST_KEPT", "kept");
  const Env overrides = {{"platform_test_mixed", "overridden"}, {"PLATFORM_TEST_NEW", "new"}};
  const std::pair<const char*, const char*> expected[] = {
      {"PLATFORM_TEST_MIXED", "overridden"},
      {"PLATFORM_TEST_KEPT", "kept"},
      {"PLATFORM_TEST_NEW", "new"},
  };
  for (const auto& [name, value] : expected) {
    const Finished done = run(child_command({"env", name}, overrides));
    EXPECT_EQ(done.code, 0) << name;
    EXPECT_EQ(done.output.out, value) << name;
  }
  const std::vector<std::string> names =
      lines_of(run(child_command({"env-names"}, overrides)).output.out);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return same_name(n, "PLATFORM_TEST_MIXED"); }),
            1);
}

// Windows orders names by their upper-case forms, so "X_A" comes after "XZ". Wine appends
// variables of its own to every block, so only the order of known names is checked.
TEST(Win32ChildTest, EnvironmentBlockIsSortedWithoutCase) {
  const ScopedEnv inherited("platform_test_b", "1");
  const Env overrides = {
      {"PLATFORM_TEST_C", "2"}, {"Platform_Test_A", "3"}, {"Platform_TestZ", "4"}, {"A", "5"}};
  const std::vector<std::string> names =
      lines_of(run(child_command({"env-names"}, overrides)).output.out);
  const char* const expected_order[] = {
      "A", "Path", "Platform_TestZ", "Platform_Test_A", "platform_test_b", "PLATFORM_TEST_C"};
  std::vector<std::ptrdiff_t> positions;
  for (const char* name : expected_order) {
    const auto found = std::find_if(names.begin(), names.end(),
                                    [&](const std::string& n) { return same_name(n, name); });
    ASSERT_NE(found, names.end()) << name;
    positions.push_back(found - names.begin());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()))
      << ::testing::PrintToString(positions);
}

}  // namespace
}  // namespace testkit::test
