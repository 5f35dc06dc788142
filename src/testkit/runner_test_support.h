#pragma once
// Helpers shared by the runner's tests: run in-process and take the report apart.
#include <fmt/ranges.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/platform/text.h"
#include "testkit/registry.h"
#include "testkit/runner.h"

namespace testkit::testing {

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

inline RunResult run(const std::vector<std::string>& args, std::span<const TestRecord> records,
                     ReadClock now = &steady_now) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_tests(args, records, out, err, now);
  return {status, out.str(), err.str()};
}

// Case tables print as their command lines, so a failed case and its CTest name say what ran.
inline std::string command_line(const std::vector<std::string>& args) {
  return args.empty() ? "(no arguments)" : fmt::format("{}", fmt::join(args, " "));
}

using testkit::lines_of;

// The report with the suite's duration replaced, so two runs can be compared whole.
inline std::string without_duration(const std::string& report) {
  return std::regex_replace(report, std::regex(R"(finished in \d+\.\d\ds)"), "finished in T");
}

// The lines that start with "test " and name a result, in report order.
inline std::vector<std::string> result_lines(const std::string& report) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(report)) {
    if (line.rfind("test ", 0) == 0 && line.find(" ... ") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// Sets an environment variable for one test and restores the old value afterwards. Used only
// while no scenario thread runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The Windows run-time has no setenv; an empty value there removes the variable.
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testkit::testing
