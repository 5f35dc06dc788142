// Arguments reach the child exactly as given. On Windows this is the command-line quoting that
// CommandLineToArgvW and the C run-time reverse; on POSIX the argument vector passes as is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/platform/process.h"

namespace testkit {
namespace {

struct QuotingCase {
  const char* name;
  std::vector<std::string> args;
};

const QuotingCase kQuotingCases[] = {
    {"plain words", {"alpha", "beta"}},
    {"empty arguments", {"", "x", ""}},
    {"spaces and tabs", {"a b", " lead", "trail ", "tab\there"}},
    {"double quotes", {"\"", "say \"hi\"", "\"\"", "a\"b"}},
    {"trailing backslashes", {"dir\\", "dir\\\\", "with space\\", "with space\\\\"}},
    {"backslashes before a quote", {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\\\" y"}},
    {"backslashes elsewhere", {"C:\\Program Files\\kiv", "\\\\server\\share", "a\\b c"}},
    {"shell characters", {"&", "|", "<>", "^", "%PATH%", "!x!", "$HOME", "*?"}},
    {"UTF-8 text", {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E"}},
};

std::string expected_listing(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "]\n";
  return out;
}

TEST(ChildQuotingTest, ArgumentsArriveUnchanged) {
  for (const QuotingCase& c : kQuotingCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child = Child::spawn(Command{PLATFORM_TEST_CHILD, args, {}, std::nullopt});
    child.close_input();
    const ChildOutput output = child.drain();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(output.out, expected_listing(c.args));
  }
}

}  // namespace
}  // namespace testkit
