#pragma once
// Runs a selection on a fixed pool of threads and reports what happens as events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "testkit/events.h"
#include "testkit/filter.h"
#include "testkit/time_limits.h"

namespace testkit {

// Where the executor reads the time: the steady clock, or a test's own that moves only when told.
using ReadClock = std::chrono::steady_clock::time_point (*)();
inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

struct ExecutorConfig {
  std::size_t threads = 1;
  std::optional<std::uint64_t> shuffle_seed;  // set: start in the order this seed gives
  bool fail_fast = false;                     // start nothing new once a scenario has failed
  bool capture = true;
  bool ensure_time = false;  // a passed scenario over its critical limit fails
  TimeLimits time_limits;
  Duration still_running_after = std::chrono::seconds(60);
  ReadClock now = &steady_now;
};

// The order in which `count` planned scenarios start: 0..count-1, or that sequence shuffled by a
// generator whose output the standard fixes, so a seed gives the same order everywhere.
std::vector<std::size_t> start_order(std::size_t count, std::optional<std::uint64_t> seed);

// Runs every planned scenario (each wholly on one pool thread), delivers the events to `sink` on
// the calling thread, and returns the summary it also delivered last. Scenarios are never
// stopped; one still running after `still_running_after` gets a TestStillRunning event.
SuiteFinished execute(const Selection& selection, const ExecutorConfig& config, EventSink& sink);

}  // namespace testkit
