// The failure messages of the checks and the descriptions of what a step can throw.
#include "testkit/check.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "testkit/platform/os_error.h"

namespace testkit {
namespace {

// The failure `body` ends with; a test failure when it ends without one.
Failure failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no failure";
  return Failure("", std::source_location::current());
}

TEST(CheckTest, ConditionWithoutMessageQuotesTheConditionAsWrittenAndWhereItStands) {
  const int answer = 41;
  const std::uint32_t line = __LINE__ + 1;
  const Failure f = failure_of([&] { CHECK(answer + 1 == 43); });
  EXPECT_EQ(f.message(), "assertion failed: answer + 1 == 43");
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
  const Failure f = failure_of([&] { CHECK_MSG(out.empty(), "hook-check printed: {}", out); });
  EXPECT_EQ(f.message(), "hook-check printed: {\"a\": 1}\n");
}

TEST(CheckTest, EqualityShowsBothValuesBesideTheMessage) {
  EXPECT_EQ(failure_of([] { CHECK_EQ(3, 0); }).message(),
            "assertion `left == right` failed\n  left: 3\n right: 0");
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
  EXPECT_EQ(step("computing", [] { return 7; }), 7);
  // A failed check inside a step keeps its own message.
  EXPECT_EQ(failure_of([] { step("s", [] { fail("inner"); }); }).message(), "inner");
}

struct ThrownCase {
  const char* what;
  std::function<void()> thrower;
  std::string description;
  friend void PrintTo(const ThrownCase& c, std::ostream* os) { *os << c.what; }
};

class DescribeExceptionTest : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(DescribeExceptionTest, DescribesWhatWasThrown) {
  try {
    GetParam().thrower();
    FAIL() << "nothing thrown";
  } catch (...) {
    EXPECT_EQ(describe_current_exception(), GetParam().description);
  }
}

void query_missing_table() {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("SELECT COUNT(*) FROM messages");
}

void insert_duplicate_key() {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  db.exec("INSERT INTO t VALUES (1)");
  db.exec("INSERT INTO t VALUES (1)");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DescribeExceptionTest,
    ::testing::Values(
        ThrownCase{"os_error", [] { throw OsError("NotFound", 2, "No such file or directory"); },
                   "NotFound: No such file or directory (os error 2)"},
        ThrownCase{"sqlite", &query_missing_table,
                   "SQLite error 1 (SQLITE_ERROR): no such table: messages"},
        ThrownCase{"sqlite_extended", &insert_duplicate_key,
                   "SQLite error 19 (SQLITE_CONSTRAINT, extended code 1555): UNIQUE constraint "
                   "failed: t.id"},
        ThrownCase{"sqlite_wrapper", [] { throw SQLite::Exception("no row to read"); },
                   "SQLite error: no row to read"},
        ThrownCase{"std_exception", [] { throw std::out_of_range("index 9 past 3"); },
                   "index 9 past 3"},
        ThrownCase{"other", [] { throw 42; }, "unknown exception"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(DescribeExceptionTest, SaysSoOutsideAHandler) {
  EXPECT_EQ(describe_current_exception(), "no exception");
}

}  // namespace
}  // namespace testkit
