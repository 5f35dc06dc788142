#pragma once
// How long a scenario may take before --report-time calls it slow and --ensure-time fails it.
#include <chrono>

#include "testkit/registry.h"

namespace testkit {

struct TimeLimit {
  std::chrono::milliseconds warn;
  std::chrono::milliseconds critical;
};

struct TimeLimits {
  TimeLimit unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeLimit integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

  const TimeLimit& of(TestKind kind) const noexcept {
    return kind == TestKind::kUnit ? unit : integration;
  }
};

}  // namespace testkit
