#pragma once
// The runner's entry points: parse the command line, select, run, report.
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "executor.h"
#include "registry.h"

namespace testkit {

inline constexpr int kExitFailed = 101;

// Runs `records` as `args` (without the program name) ask; writes the report to `out` and
// error lines to `err`. Returns the exit status: 0 or kExitFailed. Durations come from `now`.
int run_tests(const std::vector<std::string>& args, std::span<const TestRecord> records,
              std::ostream& out, std::ostream& err, ReadClock now = &steady_now);

// The process entry: hands the registry to the runner. Returns when every selected scenario
// passed; otherwise ends the process with status 101.
void test_main(int argc, char** argv);

}  // namespace testkit
