#pragma once
// The stream of events the executor produces and every formatter consumes. The executor never
// prints and formatters never run scenarios; this is the whole contract between them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "testkit/registry.h"
#include "testkit/time_limits.h"

namespace testkit {

using Duration = std::chrono::nanoseconds;

enum class Outcome { kPassed, kFailed, kIgnored };

// How a scenario's run time compares with the limits of its kind.
enum class TimeVerdict { kWithin, kOverWarn, kOverCritical };

struct SourcePosition {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct FailureDetail {
  std::string message;
  std::optional<SourcePosition> location;  // unset for exceptions and exceeded time limits
};

struct SuiteStarted {
  std::size_t test_count = 0;  // every selected scenario, ignored ones included
  std::optional<std::uint64_t> shuffle_seed;
};

struct TestStarted {
  const TestRecord* record = nullptr;
};

struct TestFinished {
  const TestRecord* record = nullptr;
  Outcome outcome = Outcome::kPassed;
  std::optional<std::string> ignore_reason;  // ignored: why, when a reason is known
  std::optional<FailureDetail> failure;      // failed: what and where
  std::string captured;                      // what the scenario wrote to std::cout / std::cerr
  Duration duration{};
  TimeVerdict time = TimeVerdict::kWithin;
  TimeLimit limit{};  // the limits of the scenario's kind
};

struct TestStillRunning {
  const TestRecord* record = nullptr;
  Duration elapsed{};
};

struct SuiteFinished {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  Duration duration{};
};

// Receives the events of one run, always on the thread that called the executor.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void suite_started(const SuiteStarted& event) = 0;
  virtual void test_started(const TestStarted& event) = 0;
  virtual void test_finished(const TestFinished& event) = 0;
  virtual void test_still_running(const TestStillRunning& event) = 0;
  virtual void suite_finished(const SuiteFinished& event) = 0;
};

}  // namespace testkit
