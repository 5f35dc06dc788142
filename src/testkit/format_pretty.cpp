// The pretty report: one line per result, "test NAME ... ok".
#include <fmt/format.h>

#include "testkit/format_text.h"

namespace testkit {
namespace {

// Each result is written as a complete line once the test has finished, so no line is ever left
// open and the empty end_marks of the base class is enough.
class PrettyFormatter final : public TextReport {
 public:
  using TextReport::TextReport;

 protected:
  void write_result(const TestFinished& event) override {
    out_ << "test " << event.record->name << " ... ";
    switch (event.outcome) {
      case Outcome::kPassed:
        out_ << result_word(event.outcome, "ok");
        break;
      case Outcome::kFailed:
        out_ << result_word(event.outcome, "FAILED");
        break;
      case Outcome::kIgnored:
        out_ << result_word(event.outcome, "ignored");
        if (event.ignore_reason) out_ << ", " << *event.ignore_reason;
        break;
    }
    // Ignored tests get no time note, even when times are reported.
    if (config_.report_time && event.outcome != Outcome::kIgnored) out_ << time_note(event);
    out_ << '\n';
  }

 private:
  // The verdict is taken from the event, not worked out here; the limits are only quoted. A test
  // of 120 ms judged over a critical limit of 100 ms gives " <0.120s> (over the 0.100s critical
  // limit)".
  static std::string time_note(const TestFinished& event) {
    std::string note = fmt::format(" <{}s>", format_seconds(event.duration, 3));
    if (event.time == TimeVerdict::kOverCritical) {
      note +=
          fmt::format(" (over the {}s critical limit)", format_seconds(event.limit.critical, 3));
    } else if (event.time == TimeVerdict::kOverWarn) {
      note += fmt::format(" (over the {}s warning limit)", format_seconds(event.limit.warn, 3));
    }
    return note;
  }
};

}  // namespace

std::unique_ptr<Formatter> make_pretty_formatter(std::ostream& out, const FormatterConfig& config) {
  return std::make_unique<PrettyFormatter>(out, config);
}

}  // namespace testkit
