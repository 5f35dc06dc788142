/*
 * Builds the text of the human-readable reports and the helpers that the JSON and JUnit formatters
 * share with them. TextReport passes each finished test to write_result of the derived class, and
 * keeps a copy of passed and failed events because their details are printed only when the suite
 * ends. Text that needs a line of its own is preceded by end_marks, which lets a derived class
 * close a line of marks. The kept events still point at their test records, so the records must
 * live until suite_finished returns.
 */
#include "testkit/format_text.h"

#include <fmt/format.h>

namespace testkit {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// The inner braces take the precision from the second argument: 61,000 ms with two decimals gives
// "61.00". The value is rounded, not cut.
std::string format_seconds(Duration duration, int decimals) {
  return fmt::format("{:.{}f}", std::chrono::duration<double>(duration).count(), decimals);
}

std::string failure_text(const TestFinished& finished) {
  // An event without failure detail gives empty text, so callers can append the result without
  // checking first.
  if (!finished.failure) return {};
  const FailureDetail& failure = *finished.failure;
  if (!failure.location)
    return fmt::format("{} failed:\n{}\n", finished.record->name, failure.message);
  const SourcePosition& at = *failure.location;
  return fmt::format("{} failed at {}:{}:{}:\n{}\n", finished.record->name, at.file, at.line,
                     at.column, failure.message);
}

std::string captured_lines(const TestFinished& finished) {
  std::string text = finished.captured;
  // Empty output stays empty, so a silent test adds no blank line: "raw" becomes "raw\n" while
  // "seen\n" is unchanged.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

std::string count_of(std::size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

void write_plain_listing(std::ostream& out, const Selection& selection) {
  for (const PlannedTest& planned : selection.tests) out << planned.record->name << ": test\n";
  // An empty selection still gives the blank line and "0 tests, 0 benchmarks".
  out << '\n' << count_of(selection.tests.size(), "test") << ", 0 benchmarks\n";
}

void TextReport::list(const Selection& selection) { write_plain_listing(out_, selection); }

void TextReport::suite_started(const SuiteStarted& event) {
  if (event.shuffle_seed) out_ << "shuffle seed: " << *event.shuffle_seed << '\n';
  out_ << "running " << count_of(event.test_count, "test") << '\n';
}

void TextReport::test_finished(const TestFinished& event) {
  // Ignored tests go into neither list, so they show up just as a mark and in the summary count.
  if (event.outcome == Outcome::kFailed) failures_.push_back(event);
  if (event.outcome == Outcome::kPassed) successes_.push_back(event);
  write_result(event);
  // Without the flush a mark could sit in the stream's buffer while the next test runs.
  out_.flush();
}

void TextReport::test_still_running(const TestStillRunning& event) {
  end_marks();
  // The time is cut to whole seconds: 60,400 ms is reported as 60.
  out_ << "test " << event.record->name << " has been running for over "
       << std::chrono::duration_cast<std::chrono::seconds>(event.elapsed).count() << " seconds\n";
  out_.flush();
}

void TextReport::suite_finished(const SuiteFinished& event) {
  end_marks();
  out_ << '\n';
  // Passed tests are listed on request, failed ones whenever there are some.
  if (config_.show_output) write_sections("successes", successes_, false);
  if (!failures_.empty()) write_sections("failures", failures_, true);
  // The verdict comes from the count in the event, not from the list of failures kept here.
  const bool ok = event.failed == 0;
  out_ << "test result: "
       << result_word(ok ? Outcome::kPassed : Outcome::kFailed, ok ? "ok" : "FAILED") << ". "
       << event.passed << " passed; " << event.failed << " failed; " << event.ignored
       << " ignored; 0 measured; " << event.filtered_out << " filtered out; finished in "
       << format_seconds(event.duration, 2) << "s\n";
  out_.flush();
}

// Prints the details of each result first and then the bare names under the same title, so a long
// section ends with a short list.
void TextReport::write_sections(std::string_view title, const std::vector<TestFinished>& results,
                                bool with_failure) {
  if (results.empty()) return;
  out_ << title << ":\n\n";
  for (const TestFinished& result : results) {
    // A passed test that printed nothing gets no block of its own, but its name still appears in
    // the closing list.
    if (!with_failure && result.captured.empty()) continue;
    out_ << "---- " << result.record->name << " stdout ----\n" << captured_lines(result);
    if (with_failure) out_ << failure_text(result);
    out_ << '\n';
  }
  out_ << title << ":\n";
  for (const TestFinished& result : results) out_ << "    " << result.record->name << '\n';
  out_ << '\n';
}

// The reset code follows the word directly, so the text after it keeps the terminal's normal
// colour.
std::string TextReport::result_word(Outcome outcome, std::string_view word) const {
  if (!config_.color) return std::string(word);
  const std::string_view colour = outcome == Outcome::kPassed   ? kGreen
                                  : outcome == Outcome::kFailed ? kRed
                                                                : kYellow;
  return fmt::format("{}{}{}", colour, word, kReset);
}

}  // namespace testkit
