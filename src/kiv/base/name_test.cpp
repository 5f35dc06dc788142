/*
 * Runs one table of names through both is_valid_name and checked_name, so the yes/no answer and
 * the throwing form cannot drift apart. A second test looks at the refusal itself: its code, and
 * that hostile bytes in the name leave the message on one line.
 */
#include "kiv/base/name.h"

#include <gtest/gtest.h>

#include <string>

#include "kiv/base/error.h"

namespace kiv {
namespace {

struct NameCase {
  std::string name;
  bool valid;
};

// The 64 and 65 character rows sit on either side of kMaxNameLength.
const NameCase kNameCases[] = {
    {"msg-agent", true},
    {"A.b_c-9", true},
    {"x", true},
    {std::string(64, 'a'), true},
    {"a..b", true},  // dots inside a name climb nowhere
    {"_private", true},
    {"9lives", true},
    {"a-", true},
    {"", false},
    {std::string(65, 'a'), false},
    {"..", false},
    {".", false},
    {".hidden", false},
    {".session-cache", false},
    {"-x", false},  // would read as an option
    {"--ttl", false},
    {"-", false},
    {"a/b", false},
    {"a\\b", false},
    {"a b", false},
    {"a:b", false},
    {std::string("a\0b", 3), false},
    {"caf\xc3\xa9", false},
    {"<x>", false},
    {"a\"b", false},
};

TEST(NameTest, ValidityByTable) {
  for (const auto& c : kNameCases) {
    EXPECT_EQ(is_valid_name(c.name), c.valid) << "name: '" << c.name << "'";
    if (c.valid) {
      EXPECT_EQ(checked_name(c.name, "agent"), c.name);
    } else {
      EXPECT_THROW(checked_name(c.name, "agent"), Error) << "name: '" << c.name << "'";
    }
  }
}

TEST(NameTest, RefusalIsOneReadableLine) {
  try {
    // The explicit length of 10 carries the NUL and 0xff into the name; without it the string
    // would end at the NUL.
    checked_name(std::string("bad\nname\0\xff", 10), "recipient");
    FAIL() << "no refusal";
  } catch (const Error& e) {
    const std::string text = e.what();
    EXPECT_EQ(e.code(), ExitCode::kRefused);
    EXPECT_NE(text.find("recipient"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\\x0a"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv
