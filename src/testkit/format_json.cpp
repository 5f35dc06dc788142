// The JSON report: one compact object per line, members in a fixed order.
#include <nlohmann/json.hpp>

#include "testkit/format_text.h"

namespace testkit {
namespace {

using Json = nlohmann::ordered_json;

// The cast to microseconds cuts off the remainder rather than rounding: 1,234,567 ns becomes 1,234
// us and is returned as 0.001234.
double seconds(Duration d) {
  // Microsecond resolution keeps the numbers short without losing anything a reader uses.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1e6;
}

// No event is held back: each one becomes its own line as it arrives. ordered_json keeps members
// in the order they were added, so moving an assignment here changes the report.
class JsonFormatter final : public Formatter {
 public:
  JsonFormatter(std::ostream& out, const FormatterConfig& config) : out_(out), config_(config) {}

  void list(const Selection& selection) override {
    write({{"type", "suite"}, {"event", "discovery"}});
    std::size_t ignored = 0;
    for (const PlannedTest& planned : selection.tests) {
      const TestRecord& r = *planned.record;
      if (r.ignore) ++ignored;
      // The ignore_message member is present for every test, with an empty string when there is no
      // reason, so a reader has to look at the ignore member to learn whether the test is ignored.
      write({{"type", "test"},
             {"event", "discovered"},
             {"name", r.name},
             {"ignore", r.ignore},
             {"ignore_message", r.ignore_message.value_or("")},
             {"source_path", r.source_path},
             {"start_line", r.start_line},
             {"start_col", r.start_col},
             {"end_line", r.end_line},
             {"end_col", r.end_col}});
    }
    const std::size_t tests = selection.tests.size();
    // Ignored tests count in tests and total as well: four selected tests, two of them ignored,
    // give 4, 4 and 2.
    write({{"type", "suite"},
           {"event", "completed"},
           {"tests", tests},
           {"benchmarks", 0},
           {"total", tests},
           {"ignored", ignored}});
  }

  void suite_started(const SuiteStarted& event) override {
    Json line = {{"type", "suite"}, {"event", "started"}, {"test_count", event.test_count}};
    if (event.shuffle_seed) line["shuffle_seed"] = *event.shuffle_seed;
    write(line);
  }

  void test_started(const TestStarted& event) override {
    write({{"type", "test"}, {"event", "started"}, {"name", event.record->name}});
  }

  void test_finished(const TestFinished& event) override {
    // The event member depends on the outcome and is added later, so name comes before event here,
    // the reverse of the started line.
    Json line = {{"type", "test"}, {"name", event.record->name}};
    switch (event.outcome) {
      case Outcome::kPassed:
        line["event"] = "ok";
        add_time(line, event);
        if (config_.show_output && !event.captured.empty()) line["stdout"] = event.captured;
        break;
      case Outcome::kFailed:
        line["event"] = "failed";
        add_time(line, event);
        // captured_lines closes unfinished output with a line feed, so the failure description
        // starts on a line of its own inside the string.
        line["stdout"] = captured_lines(event) + failure_text(event);
        break;
      case Outcome::kIgnored:
        line["event"] = "ignored";
        // Without a reason the member is left out altogether, unlike the empty string used in the
        // listing.
        if (event.ignore_reason) line["message"] = *event.ignore_reason;
        break;
    }
    write(line);
  }

  void test_still_running(const TestStillRunning& event) override {
    write({{"type", "test"}, {"event", "timeout"}, {"name", event.record->name}});
  }

  void suite_finished(const SuiteFinished& event) override {
    write({{"type", "suite"},
           {"event", event.failed == 0 ? "ok" : "failed"},
           {"passed", event.passed},
           {"failed", event.failed},
           {"ignored", event.ignored},
           {"measured", 0},
           {"filtered_out", event.filtered_out},
           {"exec_time", seconds(event.duration)}});
  }

 private:
  void add_time(Json& line, const TestFinished& event) const {
    // The member lands wherever the line stands at the time of the call, so callers add the event
    // first and stdout afterwards.
    if (config_.report_time) line["exec_time"] = seconds(event.duration);
  }

  // An indent of -1 keeps the object on one line, and line feeds inside strings are escaped, so
  // one record is one physical line. The flush lets a reader that follows the stream see each
  // event as it happens.
  void write(const Json& line) {
    // Captured output may hold any bytes; invalid UTF-8 becomes U+FFFD instead of an exception.
    out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    out_.flush();
  }

  // Held by reference, so the stream must outlive the formatter; the configuration below is a
  // copy.
  std::ostream& out_;
  const FormatterConfig config_;
};

}  // namespace

std::unique_ptr<Formatter> make_json_formatter(std::ostream& out, const FormatterConfig& config) {
  return std::make_unique<JsonFormatter>(out, config);
}

}  // namespace testkit
