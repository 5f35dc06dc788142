/*
 * Checks which records select_tests keeps and what it plans for them, by running a table of
 * options over one fixed set of five records. Each planned test is flattened to a string by
 * describe, so a case states names, run or ignored, and reasons in one list. Order counts in the
 * comparison.
 */
#include "testkit/filter.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace testkit {
namespace {

void nothing() {}

const std::vector<TestRecord> kRecords = {
    make_record("alpha_check", &nothing, "t.cpp", 1, 4),
    make_record("alpha_idle", &nothing, "t.cpp", 2, 4, Ignore{"flaky"}),
    make_record("beta_check", &nothing, "t.cpp", 3, 4, compile_only),
    make_record("beta_idle", &nothing, "t.cpp", 4, 4, Ignore{}, compile_fail),
    make_record("gamma", &nothing, "t.cpp", 5, 4),
};

// One planned test as "name" (runs) or "name!reason" (reported ignored; "name!" without one).
std::string describe(const PlannedTest& p) {
  if (p.run) return std::string(p.record->name);
  return std::string(p.record->name) + "!" + p.ignore_reason.value_or("");
}

struct FilterCase {
  FilterOptions options;
  std::vector<std::string> planned;
  std::size_t filtered_out;
  // GoogleTest finds this through the argument's type and uses it to show a case by its options,
  // written as command-line flags.
  friend void PrintTo(const FilterCase& c, std::ostream* os) {
    // Indexed by the value of IgnoredMode, so the entries must keep the order of its enumerators.
    constexpr const char* kModes[] = {"", " --ignored", " --include-ignored"};
    *os << fmt::format("filters [{}] skips [{}]{}{}", fmt::join(c.options.filters, " "),
                       fmt::join(c.options.skips, " "), c.options.exact ? " --exact" : "",
                       kModes[static_cast<int>(c.options.ignored)]);
  }
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, SelectsAndPlansInRecordOrder) {
  const FilterCase& c = GetParam();
  const Selection selection = select_tests(kRecords, c.options);
  std::vector<std::string> planned;
  for (const PlannedTest& p : selection.tests) planned.push_back(describe(p));
  EXPECT_EQ(planned, c.planned);
  EXPECT_EQ(selection.filtered_out, c.filtered_out);
}

constexpr const char* kCompiled = "build-only: compiled, never run";
constexpr const char* kNotCompiling = "build-only: expected not to compile, never run";

// The expected lists follow from kRecords. The filters check and gam keep alpha_check, beta_check
// and gamma, leaving 2 out; alpha with exact set matches no whole name, leaving all 5 out. Under
// kOnly the two records with an Ignore are kept, yet beta_idle still does not run, since it is
// build-only.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        FilterCase{{},
                   {"alpha_check", "alpha_idle!flaky", std::string("beta_check!") + kCompiled,
                    std::string("beta_idle!") + kNotCompiling, "gamma"},
                   0},
        FilterCase{{{"check", "gam"}, {}, false, IgnoredMode::kReport},
                   {"alpha_check", std::string("beta_check!") + kCompiled, "gamma"},
                   2},
        FilterCase{{{"alpha"}, {"idle"}, false, IgnoredMode::kReport}, {"alpha_check"}, 4},
        FilterCase{{{"alpha"}, {}, true, IgnoredMode::kReport}, {}, 5},
        FilterCase{
            {{"gamma", "alpha_idle"}, {"alpha_idle"}, true, IgnoredMode::kReport}, {"gamma"}, 4},
        FilterCase{{{}, {}, false, IgnoredMode::kOnly},
                   {"alpha_idle", std::string("beta_idle!") + kNotCompiling},
                   3},
        FilterCase{{{}, {"beta"}, false, IgnoredMode::kInclude},
                   {"alpha_check", "alpha_idle", "gamma"},
                   2}));

}  // namespace
}  // namespace testkit
