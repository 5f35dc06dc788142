// The human-readable forms between results: notices of long runs keep the marks readable.
#include "testkit/format_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace testkit {
namespace {

// Gives the records a function to hold. The tests below feed events to the formatter directly, so
// it is not run.
void nothing() {}

const TestRecord kSlow = make_record("slow", &nothing, "t.cpp", 1, 4);
const TestRecord kQuick = make_record("quick", &nothing, "t.cpp", 2, 4);

// Leaves everything but the record at its default, which the expected texts below treat as a pass.
// The event points at the record, so the record has to outlive it.
TestFinished passed(const TestRecord& record) {
  TestFinished event;
  event.record = &record;
  return event;
}

TEST(TextReportTest, PrettyNoticeOfALongRunIsALineOfItsOwn) {
  std::ostringstream out;
  const auto formatter = make_pretty_formatter(out, FormatterConfig{});
  formatter->test_finished(passed(kQuick));
  // The 400 ms beyond the minute show that the notice cuts to whole seconds.
  formatter->test_still_running({&kSlow, std::chrono::milliseconds(60'400)});
  EXPECT_EQ(out.str(), "test quick ... ok\ntest slow has been running for over 60 seconds\n");
}

TEST(TextReportTest, TerseNoticeBreaksTheLineOfMarks) {
  std::ostringstream out;
  const auto formatter = make_terse_formatter(out, FormatterConfig{});
  formatter->suite_started({2, std::nullopt});
  formatter->test_finished(passed(kQuick));
  // The line of marks is open at this point, so the notice has to end it first; the second mark
  // then starts a new line.
  formatter->test_still_running({&kSlow, std::chrono::seconds(60)});
  formatter->test_finished(passed(kSlow));
  // With no failures and show_output off, both sections are skipped. The blank line before the
  // summary is the one suite_finished writes itself.
  formatter->suite_finished({2, 0, 0, 0, std::chrono::milliseconds(61'000)});
  EXPECT_EQ(out.str(),
            "running 2 tests\n"
            ".\n"
            "test slow has been running for over 60 seconds\n"
            ".\n"
            "\n"
            "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 61.00s\n");
}

}  // namespace
}  // namespace testkit
