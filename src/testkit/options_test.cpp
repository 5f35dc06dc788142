// What the command line sets; the runner's tests show the errors end to end.
#include "testkit/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "testkit/runner_test_support.h"

namespace testkit {
namespace {

using testing::ScopedEnv;

// Unwraps the Options a test expects. An OptionsError is recorded as a failure and default Options
// come back, so the caller's checks still run and may add failures of their own.
Options parsed(const std::vector<std::string>& args) {
  auto result = parse_options(args);
  if (const auto* error = std::get_if<OptionsError>(&result)) {
    ADD_FAILURE() << "unexpected error: " << error->message;
    return {};
  }
  // A HelpRequest is not handled above: std::get throws std::bad_variant_access for it, which ends
  // the test as failed.
  return std::get<Options>(result);
}

struct OptionCase {
  std::vector<std::string> args;
  // Checks just the fields its case is about, so a new option does not disturb the existing cases.
  std::function<void(const Options&)> expect;
  // GoogleTest finds this by argument-dependent lookup and shows a failing case as its command
  // line rather than as raw bytes.
  friend void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << testing::command_line(c.args);
  }
};

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, SetsWhatTheCommandLineSays) { GetParam().expect(parsed(GetParam().args)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionCase{{},
                   [](const Options& o) {
                     EXPECT_TRUE(o.filter.filters.empty());
                     EXPECT_TRUE(o.capture);
                     EXPECT_FALSE(o.shuffle);
                     EXPECT_EQ(o.format, OutputFormat::kPretty);
                     EXPECT_EQ(o.color, ColorMode::kAutoDetect);
                     EXPECT_EQ(o.filter.ignored, IgnoredMode::kReport);
                     // Only a lower bound, since TESTKIT_TEST_THREADS may supply the default and
                     // no case here sets or clears it.
                     EXPECT_GE(o.test_threads, 1u);
                   }},
        // A --skip takes one value; what follows is a filter again.
        OptionCase{{"a", "--skip", "b", "c", "--skip=d"},
                   [](const Options& o) {
                     EXPECT_EQ(o.filter.filters, (std::vector<std::string>{"a", "c"}));
                     // Both spellings count: "b" is the argument after --skip, "d" the part after
                     // the equals sign.
                     EXPECT_EQ(o.filter.skips, (std::vector<std::string>{"b", "d"}));
                   }},
        OptionCase{{"--no-capture", "--show-output", "--fail-fast", "--exact", "--list"},
                   [](const Options& o) {
                     EXPECT_FALSE(o.capture);
                     EXPECT_TRUE(o.show_output);
                     EXPECT_TRUE(o.fail_fast);
                     EXPECT_TRUE(o.filter.exact);
                     EXPECT_TRUE(o.list);
                   }},
        OptionCase{{"--shuffle-seed", "18446744073709551615"},
                   [](const Options& o) {
                     // No --shuffle is given here; the seed alone turns shuffling on.
                     EXPECT_TRUE(o.shuffle);
                     // 2^64 - 1, the largest seed the field can hold. Parsing through a signed or
                     // floating-point type would reject or change it.
                     EXPECT_EQ(o.shuffle_seed, 18446744073709551615u);
                   }},
        OptionCase{{"--shuffle"},
                   [](const Options& o) {
                     EXPECT_TRUE(o.shuffle);
                     // Parsing leaves the seed empty instead of choosing one, so later code can
                     // tell a given seed from none.
                     EXPECT_FALSE(o.shuffle_seed);
                   }},
        OptionCase{{"--test-threads=3", "--color", "never", "-q"},
                   [](const Options& o) {
                     EXPECT_EQ(o.test_threads, 3u);
                     EXPECT_EQ(o.color, ColorMode::kNever);
                     EXPECT_EQ(o.format, OutputFormat::kTerse);
                   }},
        OptionCase{{"--format", "junit", "-Z", "unstable-options", "--include-ignored"},
                   [](const Options& o) {
                     // -Z and its value set nothing checked here, but they must be accepted: an
                     // OptionsError would already have failed the case in parsed().
                     EXPECT_EQ(o.format, OutputFormat::kJunit);
                     EXPECT_EQ(o.filter.ignored, IgnoredMode::kInclude);
                   }},
        OptionCase{{"--ignored", "--ensure-time"},
                   [](const Options& o) {
                     EXPECT_EQ(o.filter.ignored, IgnoredMode::kOnly);
                     EXPECT_TRUE(o.ensure_time);
                     EXPECT_TRUE(o.report_time);
                     // These four defaults hold only while TESTKIT_TIME_UNIT and
                     // TESTKIT_TIME_INTEGRATION are unset in the environment the tests run in.
                     EXPECT_EQ(o.time_limits.unit.warn.count(), 50);
                     EXPECT_EQ(o.time_limits.unit.critical.count(), 100);
                     EXPECT_EQ(o.time_limits.integration.warn.count(), 500);
                     EXPECT_EQ(o.time_limits.integration.critical.count(), 1000);
                   }},
        // After "--" everything is a filter, even what looks like an option.
        OptionCase{{"--", "--exact"}, [](const Options& o) {
                     EXPECT_FALSE(o.filter.exact);
                     EXPECT_EQ(o.filter.filters, (std::vector<std::string>{"--exact"}));
                   }}));

TEST(OptionsEnvironmentTest, TimeLimitsComeFromTheEnvironmentByKind) {
  // Set before parsed(), because parse_options reads the environment during the call. The four
  // limits all differ, so mixing up the kinds, or warn with critical, would fail a check.
  ScopedEnv unit("TESTKIT_TIME_UNIT", "7,8");
  ScopedEnv integration("TESTKIT_TIME_INTEGRATION", "0,20000");
  const Options o = parsed({"--report-time"});
  EXPECT_EQ(o.time_limits.unit.warn.count(), 7);
  EXPECT_EQ(o.time_limits.unit.critical.count(), 8);
  // Zero is a valid warning limit and not a sign for "use the default" of 500.
  EXPECT_EQ(o.time_limits.integration.warn.count(), 0);
  EXPECT_EQ(o.time_limits.integration.critical.count(), 20000);
}

TEST(OptionsEnvironmentTest, ThreadCountComesFromTheEnvironmentUnlessGiven) {
  ScopedEnv threads("TESTKIT_TEST_THREADS", "5");
  EXPECT_EQ(parsed({}).test_threads, 5u);
  // The variable still says 5 here, so getting 2 shows that the command line wins.
  EXPECT_EQ(parsed({"--test-threads", "2"}).test_threads, 2u);
}

}  // namespace
}  // namespace testkit
