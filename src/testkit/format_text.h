#pragma once
// Text shared by the report forms: failure descriptions, times, the plain listing, and the
// human-readable report that the pretty and terse forms differ from only in their result marks.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/formatter.h"

namespace testkit {

// Seconds with `decimals` places, e.g. "0.012".
std::string format_seconds(Duration duration, int decimals);

// "NAME failed at FILE:LINE:COL:\nMESSAGE\n" (or "NAME failed:" when the place is unknown).
std::string failure_text(const TestFinished& finished);

// The captured output, ended by a line feed when it is not empty.
std::string captured_lines(const TestFinished& finished);

// "NAME: test" per selected record, a blank line, "N tests, 0 benchmarks".
void write_plain_listing(std::ostream& out, const Selection& selection);

// "1 test", "7 tests".
std::string count_of(std::size_t n, std::string_view noun);

// The pretty and terse reports: header, one mark per result, the sections of successes (with
// --show-output) and failures, and the summary line.
class TextReport : public Formatter {
 public:
  TextReport(std::ostream& out, const FormatterConfig& config) : out_(out), config_(config) {}

  void list(const Selection& selection) override;
  void suite_started(const SuiteStarted& event) override;
  void test_started(const TestStarted&) override {}
  void test_finished(const TestFinished& event) override;
  void test_still_running(const TestStillRunning& event) override;
  void suite_finished(const SuiteFinished& event) override;

 protected:
  // Writes the mark of one result (a whole line, or one character).
  virtual void write_result(const TestFinished& event) = 0;
  // Ends the marks before the sections and notices that start on a line of their own.
  virtual void end_marks() {}

  // The result word, coloured when colour is on: ok, FAILED, ignored.
  std::string result_word(Outcome outcome, std::string_view word) const;

  std::ostream& out_;
  const FormatterConfig config_;

 private:
  void write_sections(std::string_view title, const std::vector<TestFinished>& results,
                      bool with_failure);

  std::vector<TestFinished> successes_;
  std::vector<TestFinished> failures_;
};

}  // namespace testkit
