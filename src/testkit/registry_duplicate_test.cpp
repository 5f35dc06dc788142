// A name registered twice (here and in the twin file) ends the program at its first registry read.
#include <gtest/gtest.h>

#include "testkit/registry.h"
#include "testkit/runner.h"

IT(same_name) {}

namespace testkit {
namespace {

TEST(RegistryDuplicateDeathTest, DuplicateNameIsAStartUpError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)registry(), ::testing::ExitedWithCode(kExitFailed),
              "^error: duplicate scenario name `same_name` "
              "\\(src/testkit/registry_duplicate_test.*\\.cpp:.* and "
              "src/testkit/registry_duplicate_test.*\\.cpp:.*\\)\n$");
}

}  // namespace
}  // namespace testkit
