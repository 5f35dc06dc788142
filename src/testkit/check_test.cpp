// The failure messages of the checks and the descriptions of what a step can throw.
#include "testkit/check.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "testkit/platform/os_error.h"

namespace testkit {
namespace {

// The failure `body` ends with; a test failure when it ends without one.
Failure failure_of(const std::function<void()>& body) {
  // Only Failure is caught here; any other exception leaves the helper and fails the test through
  // GoogleTest.
  try {
    body();
  } catch (const Failure& failure) {
    return failure;
  }
  // ADD_FAILURE records the failure and carries on, so a placeholder with an empty message is
  // still returned.
  ADD_FAILURE() << "no failure";
  return Failure("", std::source_location::current());
}

TEST(CheckTest, ConditionWithoutMessageQuotesTheConditionAsWrittenAndWhereItStands) {
  const int answer = 41;
  // The check has to stay on the line directly below this one, or the expected line number is off.
  const std::uint32_t line = __LINE__ + 1;
  const Failure f = failure_of([&] { CHECK(answer + 1 == 43); });
  EXPECT_EQ(f.message(), "assertion failed: answer + 1 == 43");
  // Holds only when the compiler is given the source path relative to the project root.
  EXPECT_STREQ(f.location().file_name(), "src/testkit/check_test.cpp");
  EXPECT_EQ(f.location().line(), line);
}

TEST(CheckTest, PassingChecksDoNothing) {
  const int three = 3;
  CHECK(three == 3);
  CHECK_MSG(three == 3, "never {}", "shown");
  CHECK_EQ(three, 3);
  CHECK_EQ_MSG(std::string("a"), "a", "never");
}

TEST(CheckTest, MessageFillsPlaceholdersWithTheValuesUnchanged) {
  const std::string out = "{\"a\": 1}\n";
  // The text with braces is an argument and not the format string, so fmt leaves its braces alone.
  const Failure f = failure_of([&] { CHECK_MSG(out.empty(), "hook-check printed: {}", out); });
  EXPECT_EQ(f.message(), "hook-check printed: {\"a\": 1}\n");
}

TEST(CheckTest, EqualityShowsBothValuesBesideTheMessage) {
  EXPECT_EQ(failure_of([] { CHECK_EQ(3, 0); }).message(),
            "assertion `left == right` failed\n  left: 3\n right: 0");
  // The two sides may differ in type, here std::string and a literal, as long as == and fmt accept
  // them. The given message takes the place of the standard first line.
  EXPECT_EQ(failure_of([] {
              CHECK_EQ_MSG(std::string("x"), "y", "exit code of {}", "deliver");
            }).message(),
            "exit code of deliver\n  left: x\n right: y");
}

TEST(CheckTest, StepNamesItselfAndDescribesTheError) {
  const Failure f = failure_of([] {
    step("writing settings.json",
         [] { throw OsError("PermissionDenied", 13, "Permission denied"); });
  });
  EXPECT_EQ(
      f.message(),
      "failed step: writing settings.json: PermissionDenied: Permission denied (os error 13)");
  // step hands back whatever its callable returns.
  EXPECT_EQ(step("computing", [] { return 7; }), 7);
  // A failed check inside a step keeps its own message.
  EXPECT_EQ(failure_of([] { step("s", [] { fail("inner"); }); }).message(), "inner");
}

struct ThrownCase {
  const char* what;
  std::function<void()> thrower;
  std::string description;
  // GoogleTest finds PrintTo by argument lookup and shows the case's name in its output in place
  // of the struct's raw bytes.
  friend void PrintTo(const ThrownCase& c, std::ostream* os) { *os << c.what; }
};

class DescribeExceptionTest : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(DescribeExceptionTest, DescribesWhatWasThrown) {
  try {
    GetParam().thrower();
    // Reached only if the thrower returns. FAIL then leaves the test function, so the handler
    // below is not entered.
    FAIL() << "nothing thrown";
  } catch (...) {
    // Must be called inside the handler, since the exception is in flight only there.
    EXPECT_EQ(describe_current_exception(), GetParam().description);
  }
}

// A suite's own exception type, described as the suite registers it, ahead of what() and of
// OsError's own description (it derives from both kinds the runner knows).
struct CodedError : std::runtime_error {
  CodedError(int code, const char* what) : std::runtime_error(what), code(code) {}
  int code;
};
struct CodedOsError : OsError {
  CodedOsError() : OsError("NotFound", 2, "No such file or directory") {}
};

std::string describe_coded(const CodedError& e) {
  return fmt::format("code {}: {}", e.code, e.what());
}
std::string describe_coded_os(const CodedOsError&) { return "coded OS error"; }

// Runs during static initialisation, before main starts any test. Neither type derives from the
// other, so the order of the two registrations does not matter; a base type registered ahead of
// its derived type would answer for both.
[[maybe_unused]] const bool kRegistered = [] {
  describe_exceptions_of_type<CodedError>(&describe_coded);
  describe_exceptions_of_type<CodedOsError>(&describe_coded_os);
  return true;
}();

// The cases cover each route through describe_current_exception. out_of_range is a logic_error, so
// the CodedError describer declines it and what() is used; the int matches no typed handler and
// falls to the last one. The final lambda makes each case's name part of the test name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DescribeExceptionTest,
    ::testing::Values(
        ThrownCase{"os_error", [] { throw OsError("NotFound", 2, "No such file or directory"); },
                   "NotFound: No such file or directory (os error 2)"},
        ThrownCase{"registered", [] { throw CodedError(7, "disk on fire"); },
                   "code 7: disk on fire"},
        ThrownCase{"registered_os_error", [] { throw CodedOsError(); }, "coded OS error"},
        ThrownCase{"std_exception", [] { throw std::out_of_range("index 9 past 3"); },
                   "index 9 past 3"},
        ThrownCase{"other", [] { throw 42; }, "unknown exception"}),
    [](const auto& info) { return std::string(info.param.what); });

// With no handler active, the null check answers before a describer is asked.
TEST(DescribeExceptionTest, SaysSoOutsideAHandler) {
  EXPECT_EQ(describe_current_exception(), "no exception");
}

}  // namespace
}  // namespace testkit
