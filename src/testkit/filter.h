#pragma once
// Which records a run selects, and which of those it runs or reports as ignored.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testkit/registry.h"

namespace testkit {

enum class IgnoredMode {
  kReport,   // default: ignored records are selected and reported as ignored
  kOnly,     // --ignored: only ignored records are selected, and they run
  kInclude,  // --include-ignored: ignored records run with the others
};

struct FilterOptions {
  std::vector<std::string> filters;  // none: every record matches
  std::vector<std::string> skips;
  bool exact = false;  // filters and skips match whole names instead of substrings
  IgnoredMode ignored = IgnoredMode::kReport;
};

struct PlannedTest {
  const TestRecord* record = nullptr;
  bool run = true;                           // false: reported as ignored
  std::optional<std::string> ignore_reason;  // when not run, the reason if one is known
};

struct Selection {
  std::vector<PlannedTest> tests;  // in the order of the records given
  std::size_t filtered_out = 0;
};

// Build-only records (compile_only, expect_compile_fail) are selected like any other but never
// run: the build already did their work, so they are reported as ignored with a reason.
Selection select_tests(std::span<const TestRecord> records, const FilterOptions& options);

}  // namespace testkit
