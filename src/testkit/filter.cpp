/*
 * Splits records into planned tests and a count of those left out, in one pass that keeps their
 * order. First is_selected decides whether a record belongs to the selection; then plan decides
 * whether it runs or is reported as ignored, with a reason where one is known.
 */
#include "testkit/filter.h"

#include <algorithm>
#include <string_view>

namespace testkit {
namespace {

bool matches(std::string_view name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return matches(name, p, exact); });
}

bool is_selected(const TestRecord& record, const FilterOptions& options) {
  if (options.ignored == IgnoredMode::kOnly && !record.ignore) return false;
  if (!options.filters.empty() && !matches_any(record.name, options.filters, options.exact)) {
    return false;
  }
  // A skip wins over a filter that matches the same name.
  return !matches_any(record.name, options.skips, options.exact);
}

PlannedTest plan(const TestRecord& record, IgnoredMode mode) {
  // Build-only comes first, so such a record gets its build-only reason even when it is also
  // ignored, and no mode makes it run.
  if (record.compile_only) return {&record, false, "build-only: compiled, never run"};
  if (record.expect_compile_fail) {
    return {&record, false, "build-only: expected not to compile, never run"};
  }
  if (record.ignore && mode == IgnoredMode::kReport) {
    return {
        &record, false,
        record.ignore_message ? std::optional<std::string>(*record.ignore_message) : std::nullopt};
  }
  return {&record, true, std::nullopt};
}

}  // namespace

Selection select_tests(std::span<const TestRecord> records, const FilterOptions& options) {
  Selection selection;
  for (const TestRecord& record : records) {
    if (is_selected(record, options)) {
      selection.tests.push_back(plan(record, options.ignored));
    } else {
      ++selection.filtered_out;
    }
  }
  return selection;
}

}  // namespace testkit
