/*
 * Turns a command line into a test run and an exit status. `run_tests` parses the arguments, stops
 * early for help or an error, selects the records, and then either lists them or executes them
 * through the chosen formatter. `test_main` feeds it the process arguments and the frozen
 * registry, and ends the process when the status is not 0.
 */
#include "testkit/runner.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <variant>

#include "testkit/executor.h"
#include "testkit/formatter.h"
#include "testkit/options.h"
#include "testkit/terminal.h"

namespace testkit {
namespace {

std::unique_ptr<Formatter> make_formatter(OutputFormat format, std::ostream& out,
                                          const FormatterConfig& config) {
  switch (format) {
    case OutputFormat::kTerse:
      return make_terse_formatter(out, config);
    case OutputFormat::kJson:
      return make_json_formatter(out, config);
    case OutputFormat::kJunit:
      return make_junit_formatter(out, config);
    case OutputFormat::kPretty:
      break;
  }
  return make_pretty_formatter(out, config);
}

bool use_color(ColorMode mode, const std::ostream& out) {
  switch (mode) {
    case ColorMode::kAlways:
      return true;
    case ColorMode::kNever:
      return false;
    case ColorMode::kAutoDetect:
      break;
  }
  // Compares buffers, not stream objects, because `test_main` reports through its own ostream on
  // the buffer of `std::cout`. This has to be settled before `execute`, while `std::cout` still
  // has that buffer.
  return out.rdbuf() == std::cout.rdbuf() && stdout_is_terminal();
}

std::uint64_t random_seed() {
  std::random_device device;
  // One draw gives an unsigned int, 32 bits on the usual platforms, so two draws fill the 64-bit
  // seed.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

int run_tests(const std::vector<std::string>& args, std::span<const TestRecord> records,
              std::ostream& out, std::ostream& err, ReadClock now) {
  const ParsedCommandLine parsed = parse_options(args);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    out << help->text << std::flush;
    return 0;
  }
  if (const auto* error = std::get_if<OptionsError>(&parsed)) {
    err << "error: " << error->message << '\n' << std::flush;
    return kExitFailed;
  }
  const Options& options = std::get<Options>(parsed);

  const Selection selection = select_tests(records, options.filter);
  const FormatterConfig formatter_config{use_color(options.color, out), options.report_time,
                                         options.show_output};
  const auto formatter = make_formatter(options.format, out, formatter_config);
  if (options.list) {
    formatter->list(selection);
    out.flush();
    return 0;
  }

  ExecutorConfig config;
  config.threads = options.test_threads;
  if (options.shuffle) config.shuffle_seed = options.shuffle_seed.value_or(random_seed());
  config.fail_fast = options.fail_fast;
  config.capture = options.capture;
  config.ensure_time = options.ensure_time;
  config.time_limits = options.time_limits;
  config.now = now;
  const SuiteFinished summary = execute(selection, config, *formatter);
  out.flush();
  return summary.failed == 0 ? 0 : kExitFailed;
}

void test_main(int argc, char** argv) {
  // `argc` may be 0, in which case there is no program name to skip and the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Bound to the real standard output now, before capture reroutes std::cout.
  std::ostream report(std::cout.rdbuf());
  const int status = run_tests(args, registry(), report, std::cerr);
  // On success control returns to the caller. `std::exit` does not destroy locals such as
  // `report`, so it is flushed by hand first.
  if (status != 0) {
    report.flush();
    std::cerr.flush();
    std::exit(status);
  }
}

}  // namespace testkit
