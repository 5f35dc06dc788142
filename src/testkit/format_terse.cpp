// The terse report: one character per result (. F i) on one line.
#include "testkit/format_text.h"

namespace testkit {
namespace {

class TerseFormatter final : public TextReport {
 public:
  using TextReport::TextReport;

 protected:
  // The view passed to result_word points at a local character. That holds because result_word
  // returns a string of its own.
  void write_result(const TestFinished& event) override {
    const char mark = event.outcome == Outcome::kPassed   ? '.'
                      : event.outcome == Outcome::kFailed ? 'F'
                                                          : 'i';
    out_ << result_word(event.outcome, std::string_view(&mark, 1));
    marks_on_line_ = true;
  }

  void end_marks() override {
    // The flag makes repeated calls harmless: a notice that has already ended the line is not
    // followed by a second line feed when the suite finishes, unless more marks came in between.
    if (marks_on_line_) out_ << '\n';
    marks_on_line_ = false;
  }

 private:
  bool marks_on_line_ = false;
};

}  // namespace

std::unique_ptr<Formatter> make_terse_formatter(std::ostream& out, const FormatterConfig& config) {
  return std::make_unique<TerseFormatter>(out, config);
}

}  // namespace testkit
