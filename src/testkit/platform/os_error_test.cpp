/*
 * Checks the edges of OsError: a number outside the kind tables still yields "Other" and some
 * text, and code 0 leaves out the "(os error N)" part.
 */
#include "testkit/platform/os_error.h"

#include <gtest/gtest.h>

namespace testkit {
namespace {

TEST(OsErrorTest, UnknownCodeStillHasText) {
  for (const int code : {98765, 0x7FFFFFF0}) {
    const OsError error = OsError::from_code(code);
    EXPECT_EQ(error.kind(), "Other");
    EXPECT_FALSE(error.text().empty());
  }
}

TEST(OsErrorTest, ErrorWithoutOsCodeOmitsTheNumber) {
  EXPECT_STREQ(OsError("WriteZero", 0, "write accepted no bytes").what(),
               "WriteZero: write accepted no bytes");
}

}  // namespace
}  // namespace testkit
