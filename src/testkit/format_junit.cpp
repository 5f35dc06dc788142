// The JUnit report: one XML document written when the suite ends, in the shape CI readers expect
// (testsuites > testsuite > testcase, with failure and skipped children).
#include <fmt/format.h>

#include "testkit/format_text.h"
#include "testkit/platform/text.h"

namespace testkit {
namespace {

// Escapes text and attribute values. In attributes tab and line feed become character references
// so attribute normalisation keeps them; carriage return does everywhere. The other C0 controls
// and U+FFFE/U+FFFF, which XML 1.0 cannot carry at all, are written as visible \uXXXX text.
// Input that is not UTF-8 is decoded lossily first, since the document must be.
std::string xml_escape(std::string_view raw, bool attribute = true) {
  const std::string text = decode_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        continue;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      default:
        break;
    }
    if (byte < 0x20) {
      out += fmt::format("\\u{:04X}", byte);
    } else if (byte == 0xEF && text.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < text.size() &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += text[i + 2] == '\xBE' ? "\\uFFFE" : "\\uFFFF";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string kind_name(TestKind kind) { return kind == TestKind::kUnit ? "unit" : "integration"; }

class JunitFormatter final : public Formatter {
 public:
  JunitFormatter(std::ostream& out, const FormatterConfig& config) : out_(out), config_(config) {}

  void list(const Selection& selection) override { write_plain_listing(out_, selection); }
  void suite_started(const SuiteStarted& event) override { seed_ = event.shuffle_seed; }
  void test_started(const TestStarted&) override {}
  void test_still_running(const TestStillRunning&) override {}

  void test_finished(const TestFinished& event) override { cases_.push_back(event); }

  void suite_finished(const SuiteFinished& event) override {
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    out_ << fmt::format(
        "<testsuite name=\"testkit\" package=\"testkit\" id=\"0\" errors=\"0\" failures=\"{}\" "
        "tests=\"{}\" skipped=\"{}\" time=\"{}\">\n",
        event.failed, event.passed + event.failed + event.ignored, event.ignored,
        format_seconds(event.duration, 3));
    if (seed_) {
      out_ << fmt::format(
          "<properties><property name=\"shuffle_seed\" value=\"{}\"/></properties>\n", *seed_);
    }
    for (const TestFinished& c : cases_) write_case(c);
    out_ << "</testsuite>\n</testsuites>\n";
    out_.flush();
  }

 private:
  void write_case(const TestFinished& c) {
    out_ << fmt::format("<testcase classname=\"{}\" name=\"{}\" time=\"{}\"",
                        kind_name(c.record->kind), xml_escape(c.record->name),
                        format_seconds(c.duration, 3));
    switch (c.outcome) {
      case Outcome::kPassed:
        if (config_.show_output && !c.captured.empty()) {
          out_ << "><system-out>" << xml_escape(c.captured, false) << "</system-out></testcase>\n";
        } else {
          out_ << "/>\n";
        }
        break;
      case Outcome::kFailed:
        out_ << "><failure type=\"assert\" message=\"" << xml_escape(c.failure->message) << "\">"
             << xml_escape(captured_lines(c) + failure_text(c), false) << "</failure></testcase>\n";
        break;
      case Outcome::kIgnored:
        out_ << "><skipped";
        if (c.ignore_reason) out_ << " message=\"" << xml_escape(*c.ignore_reason) << '"';
        out_ << "/></testcase>\n";
        break;
    }
  }

  std::ostream& out_;
  const FormatterConfig config_;
  std::optional<std::uint64_t> seed_;
  std::vector<TestFinished> cases_;
};

}  // namespace

std::unique_ptr<Formatter> make_junit_formatter(std::ostream& out, const FormatterConfig& config) {
  return std::make_unique<JunitFormatter>(out, config);
}

}  // namespace testkit
