#pragma once
// The runner's command line and the environment variables of its own.
//
//   TESTKIT_TEST_THREADS=N                  default for --test-threads
//   TESTKIT_TIME_UNIT=WARN_MS,CRITICAL_MS   time limits of unit scenarios (default 50,100)
//   TESTKIT_TIME_INTEGRATION=WARN_MS,CRITICAL_MS   of integration scenarios (default 500,1000)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testkit/filter.h"
#include "testkit/time_limits.h"

namespace testkit {

enum class ColorMode { kAutoDetect, kAlways, kNever };
enum class OutputFormat { kPretty, kTerse, kJson, kJunit };

struct Options {
  FilterOptions filter;
  bool list = false;
  std::size_t test_threads = 1;
  bool capture = true;
  bool show_output = false;
  bool fail_fast = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;  // given: implies shuffle
  ColorMode color = ColorMode::kAutoDetect;
  OutputFormat format = OutputFormat::kPretty;
  bool report_time = false;  // also set by --ensure-time, so the time that failed is shown
  bool ensure_time = false;
  TimeLimits time_limits;
};

struct HelpRequest {
  std::string text;
};

struct OptionsError {
  std::string message;  // one line, without the "error: " prefix
};

using ParsedCommandLine = std::variant<Options, HelpRequest, OptionsError>;

// `args` excludes the program name. Reads the environment variables above.
ParsedCommandLine parse_options(const std::vector<std::string>& args);

}  // namespace testkit
