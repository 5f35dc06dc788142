#pragma once
// One formatter per report form; each turns the executor's events (or a listing) into text.
#include <memory>
#include <ostream>

#include "testkit/events.h"
#include "testkit/filter.h"

namespace testkit {

struct FormatterConfig {
  bool color = false;        // ANSI colour on the result words
  bool report_time = false;  // each result carries how long the scenario took
  bool show_output = false;  // captured output of passed scenarios too
};

class Formatter : public EventSink {
 public:
  // --list: the selected records, nothing run.
  virtual void list(const Selection& selection) = 0;
};

std::unique_ptr<Formatter> make_pretty_formatter(std::ostream& out, const FormatterConfig& config);
std::unique_ptr<Formatter> make_terse_formatter(std::ostream& out, const FormatterConfig& config);
std::unique_ptr<Formatter> make_json_formatter(std::ostream& out, const FormatterConfig& config);
std::unique_ptr<Formatter> make_junit_formatter(std::ostream& out, const FormatterConfig& config);

}  // namespace testkit
