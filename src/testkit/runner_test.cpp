// The runner end to end: run_tests in-process on small synthetic registries.
#include "testkit/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testkit/check.h"
#include "testkit/runner_test_support.h"

namespace testkit {
namespace {

using testing::command_line;
using testing::lines_of;
using testing::result_lines;
using testing::run;
using testing::ScopedEnv;
using testing::without_duration;

// Counts scenario bodies that really started, which the report alone cannot prove. Atomic because
// the executor may run scenarios on several threads at once.
std::atomic<int> g_runs{0};

// A single fixed location for the thrown `Failure`, so that `failure_line` can rebuild the
// reported position without a line number written into the tests.
const std::source_location kFailureSite = std::source_location::current();

void passing() {
  ++g_runs;
  std::cout << "output of a passing scenario\n";
}

// Writes to both streams before failing, so tests can see that both are captured and in which
// order. The stderr text has no line end on purpose of the expected reports: they show "and on
// stderr" followed by a newline the scenario did not write.
void failing() {
  ++g_runs;
  std::cout << "seen before the failure\n";
  std::cerr << "and on stderr";
  throw Failure("boom: 3 != 4", kFailureSite);
}

// Throws something other than `Failure`, which carries no source location; the report then reads
// "throws failed:" without a position.
void throwing() {
  ++g_runs;
  throw std::runtime_error("disk on fire");
}

// The runner's clock in these tests: it stands still but when a scenario moves it on.
std::atomic<std::chrono::steady_clock::rep> g_fake_ticks{0};
// Rebuilds a time point from the shared tick count, so durations depend on `sleepy` alone and come
// out as exact text such as "0.030s".
std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_fake_ticks));
}

// Takes 30 ms on the fake clock.
void sleepy() {
  ++g_runs;
  // Converts 30 ms into the steady clock's own tick unit before adding. The clock is shared by all
  // scenarios, so a scenario running beside this one would be charged the 30 ms too; the tests
  // that pass `fake_now` therefore use one thread.
  g_fake_ticks +=
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(30))
          .count();
}

// Gives the first line of a failure's report, "name failed at file:line:column:". The message
// follows on the next line.
std::string failure_line(std::string_view name) {
  return fmt::format("{} failed at {}:{}:{}:", name, kFailureSite.file_name(), kFailureSite.line(),
                     kFailureSite.column());
}

// Must stay in alphabetical order: the runner takes records in the order given, and the parallel
// test compares sorted output with this list and changes the entry at index 5.
constexpr std::array<std::string_view, 7> kSevenNames = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup"};

// The seven names in registry order, all passing but `failing_name`.
std::vector<TestRecord> seven_records(std::string_view failing_name = {}) {
  std::vector<TestRecord> records;
  std::uint32_t line = 100;
  for (std::string_view name : kSevenNames) {
    records.push_back(make_record(name, name == failing_name ? &failing : &passing,
                                  "tests/hook_chain.cpp", line += 20, 4));
  }
  return records;
}

std::vector<std::string> ok_lines(const std::vector<std::string_view>& names) {
  std::vector<std::string> lines;
  for (std::string_view name : names) lines.push_back(fmt::format("test {} ... ok", name));
  return lines;
}

class RunnerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test, parameterised instances included. A test that compares
  // counts of two runs has to reset the counter itself.
  void SetUp() override { g_runs = 0; }
};

struct SelectionCase {
  std::vector<std::string> args;
  std::vector<std::string_view> expected;  // in registry order
  // GoogleTest finds this by argument type and shows the command line when a case fails, in place
  // of a dump of the raw bytes.
  friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << command_line(c.args); }
};

class SevenNamesTest : public RunnerTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SevenNamesTest, RunsExactlyTheSelectedScenariosInRegistryOrderOnOneThread) {
  const SelectionCase& c = GetParam();
  const auto records = seven_records();
  auto args = c.args;
  // One thread makes the order of the result lines fixed. The option comes last, which also shows
  // that options are accepted after name filters.
  args.insert(args.end(), {"--test-threads", "1"});
  const auto result = run(args, records);

  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result_lines(result.out), ok_lines(c.expected));
  // Compares real executions with the selection, so a scenario that was reported without running,
  // or run without a report, is noticed. An empty selection expects 0 runs and still status 0.
  EXPECT_EQ(g_runs, static_cast<int>(c.expected.size()));
  EXPECT_NE(result.out.find(fmt::format("test result: ok. {} passed; 0 failed; 0 ignored; "
                                        "0 measured; {} filtered out; finished in ",
                                        c.expected.size(), 7 - c.expected.size())),
            std::string::npos)
      << result.out;
}

TEST_P(SevenNamesTest, GivesTheSameResultsInParallel) {
  const SelectionCase& c = GetParam();
  const auto records = seven_records();
  auto serial_args = c.args;
  serial_args.insert(serial_args.end(), {"--test-threads", "1"});
  auto parallel_args = c.args;
  parallel_args.insert(parallel_args.end(), {"--test-threads", "4"});

  const auto serial = run(serial_args, records);
  const auto parallel = run(parallel_args, records);
  // With four threads the scenarios may finish in another order and the durations differ.
  // Replacing the duration and sorting the lines leaves the content of the two reports to compare,
  // summary included.
  auto serial_lines = lines_of(without_duration(serial.out));
  auto parallel_lines = lines_of(without_duration(parallel.out));
  std::sort(serial_lines.begin(), serial_lines.end());
  std::sort(parallel_lines.begin(), parallel_lines.end());
  EXPECT_EQ(parallel.status, serial.status);
  EXPECT_EQ(parallel_lines, serial_lines);
}

// Several filters select a name if one of them matches, and a skip wins over a filter. For `idle
// --skip hook_idle --skip chain`, "idle" matches four names, "hook_idle" removes two and "chain"
// removes the full chain, which leaves one. `--exact` applies to skips as well: "idle_ready" is no
// complete name, so nothing is skipped and seven remain.
INSTANTIATE_TEST_SUITE_P(
    Filters, SevenNamesTest,
    ::testing::Values(
        SelectionCase{{}, {kSevenNames.begin(), kSevenNames.end()}},
        SelectionCase{{"hook_check"},
                      {"hook_check_clears_idle_ready", "hook_check_drains_pending_message",
                       "hook_check_no_messages_returns_empty"}},
        SelectionCase{{"idle"},
                      {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
                       "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready"}},
        SelectionCase{{"session", "chain"},
                      {"full_hook_chain_deliver_check_idle", "session_cache_populated_on_lookup"}},
        SelectionCase{{"no_such_scenario"}, {}},
        SelectionCase{{"--exact", "hook_idle_sets_idle_ready"}, {"hook_idle_sets_idle_ready"}},
        SelectionCase{{"--exact", "idle"}, {}},
        SelectionCase{{"--skip", "hook_check"},
                      {"full_hook_chain_deliver_check_idle", "hook_idle_leaves_messages_for_poll",
                       "hook_idle_sets_idle_ready", "session_cache_populated_on_lookup"}},
        SelectionCase{{"idle", "--skip", "hook_idle", "--skip", "chain"},
                      {"hook_check_clears_idle_ready"}},
        SelectionCase{{"--exact", "--skip", "idle_ready"},
                      {kSevenNames.begin(), kSevenNames.end()}},
        SelectionCase{{"--exact", "--skip", "hook_idle_sets_idle_ready",
                       "hook_idle_sets_idle_ready", "hook_check_clears_idle_ready"},
                      {"hook_check_clears_idle_ready"}}));

TEST_F(RunnerTest, OneFailureAmongSevenReportsTheOthersAndTheFailureUnderItsName) {
  const auto records = seven_records("hook_check_drains_pending_message");
  const auto result = run({"--test-threads", "1"}, records);

  EXPECT_EQ(result.status, kExitFailed);
  // The failing record is third of seven, so a count of 7 shows that the four after it still ran.
  EXPECT_EQ(g_runs, 7);
  // The whole report is written out to pin its layout. Output of both streams appears in one block
  // under the "stdout" heading, ahead of the failure position and message, and the failed name is
  // repeated in a closing list.
  const std::string expected =
      "running 7 tests\n"
      "test full_hook_chain_deliver_check_idle ... ok\n"
      "test hook_check_clears_idle_ready ... ok\n"
      "test hook_check_drains_pending_message ... FAILED\n"
      "test hook_check_no_messages_returns_empty ... ok\n"
      "test hook_idle_leaves_messages_for_poll ... ok\n"
      "test hook_idle_sets_idle_ready ... ok\n"
      "test session_cache_populated_on_lookup ... ok\n"
      "\n"
      "failures:\n"
      "\n"
      "---- hook_check_drains_pending_message stdout ----\n"
      "seen before the failure\n"
      "and on stderr\n" +
      failure_line("hook_check_drains_pending_message") +
      "\n"
      "boom: 3 != 4\n"
      "\n"
      "failures:\n"
      "    hook_check_drains_pending_message\n"
      "\n"
      "test result: FAILED. 6 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in T\n";
  EXPECT_EQ(without_duration(result.out), expected);
}

TEST_F(RunnerTest, OneFailureInParallelStillReportsAllSeven) {
  const auto records = seven_records("hook_idle_sets_idle_ready");
  const auto result = run({"--test-threads", "7"}, records);

  EXPECT_EQ(result.status, kExitFailed);
  auto lines = result_lines(result.out);
  // Sorting the lines brings back the order of `kSevenNames`, since the names differ before the "
  // ... ok" part begins. Index 5 is `hook_idle_sets_idle_ready`.
  std::sort(lines.begin(), lines.end());
  auto expected = ok_lines({kSevenNames.begin(), kSevenNames.end()});
  expected[5] = "test hook_idle_sets_idle_ready ... FAILED";
  EXPECT_EQ(lines, expected);
  EXPECT_NE(result.out.find(failure_line("hook_idle_sets_idle_ready") + "\nboom: 3 != 4\n"),
            std::string::npos);
}

TEST_F(RunnerTest, ListPrintsTheSelectedNamesInRegistryOrderAndRunsNothing) {
  const auto records = seven_records();
  std::string expected;
  // The listing has a line per name, then a blank line and the totals. The second run below
  // selects a single name and expects the singular "1 test".
  for (std::string_view name : kSevenNames) expected += fmt::format("{}: test\n", name);
  expected += "\n7 tests, 0 benchmarks\n";

  const auto all = run({"--list"}, records);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, expected);
  EXPECT_EQ(g_runs, 0);

  const auto one = run({"--list", "sets_idle"}, records);
  EXPECT_EQ(one.out, "hook_idle_sets_idle_ready: test\n\n1 test, 0 benchmarks\n");
  EXPECT_EQ(g_runs, 0);
}

TEST_F(RunnerTest, HelpPrintsUsageAndRunsNothing) {
  for (const char* flag : {"-h", "--help"}) {
    const auto result = run({flag}, seven_records());
    EXPECT_EQ(result.status, 0);
    // Help goes to `out` with status 0, unlike a bad command line. The checks look for a few key
    // words so that the wording can change freely.
    EXPECT_NE(result.out.find("Usage:"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--test-threads"), std::string::npos);
    EXPECT_NE(result.out.find("TESTKIT_TIME_INTEGRATION"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(g_runs, 0);
}

struct BadCommandLine {
  std::vector<std::string> args;
  std::string says;  // part of the error line
  // Environment settings for the case, name and value. The default lets rows without any leave it
  // out.
  std::vector<std::pair<const char*, const char*>> env = {};
  friend void PrintTo(const BadCommandLine& c, std::ostream* os) {
    for (const auto& [name, value] : c.env) *os << name << '=' << value << ' ';
    *os << command_line(c.args);
  }
};

class CommandLineErrorTest : public RunnerTest,
                             public ::testing::WithParamInterface<BadCommandLine> {};

TEST_P(CommandLineErrorTest, PrintsOneErrorLineRunsNothingAndExits101) {
  const BadCommandLine& c = GetParam();
  // Kept in a vector declared outside the loop, so the settings are still in place when `run`
  // reads them and end with the test body.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));

  const auto result = run(c.args, seven_records());
  EXPECT_EQ(result.status, kExitFailed);
  EXPECT_EQ(result.out, "");
  const auto lines = lines_of(result.err);
  // ASSERT, because the lines below read `lines[0]`, which must exist.
  ASSERT_EQ(lines.size(), 1u) << result.err;
  // `rfind` with position 0 can match at the very start and nowhere else, so this is a test for
  // the prefix.
  EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  EXPECT_EQ(result.err.back(), '\n');
  // Together with the single line above, this shows that line breaks taken from an argument do not
  // reach the error text.
  EXPECT_EQ(result.err.find('\r'), std::string::npos) << result.err;
  EXPECT_EQ(g_runs, 0);
}

// Each row breaks one rule and names a part of the message that points to the culprit. The long
// seed is larger than 18446744073709551615, the greatest 64-bit value. The limits "900,800" are
// rejected with the warning above the critical value, and "50" lacks the second number. In the
// last rows a line break is shown as a space: "1\n2" is quoted as `1 2`.
INSTANTIATE_TEST_SUITE_P(
    Invalid, CommandLineErrorTest,
    ::testing::Values(
        BadCommandLine{{"--bogus"}, "--bogus"}, BadCommandLine{{"-x", "idle"}, "-x"},
        BadCommandLine{{"--test-threads"}, "--test-threads"},
        BadCommandLine{{"--test-threads", "0"}, "positive whole number, got `0`"},
        BadCommandLine{{"--test-threads", "two"}, "positive whole number, got `two`"},
        BadCommandLine{{"--test-threads", "-3"}, "--test-threads"},
        BadCommandLine{{"--skip"}, "--skip"}, BadCommandLine{{"--color", "purple"}, "purple"},
        BadCommandLine{{"--color"}, "--color"}, BadCommandLine{{"--format", "xml"}, "xml"},
        BadCommandLine{{"--format", "json"}, "-Z unstable-options"},
        BadCommandLine{{"--format", "junit", "--list"}, "-Z unstable-options"},
        BadCommandLine{{"-Z", "bleeding-edge", "--format", "json"}, "bleeding-edge"},
        BadCommandLine{{"--shuffle-seed", "-5"}, "whole number, got `-5`"},
        BadCommandLine{{"--shuffle-seed", "99999999999999999999"}, "99999999999999999999"},
        BadCommandLine{{"--ignored", "--include-ignored"}, "--include-ignored"},
        BadCommandLine{{"-q", "--format", "pretty"}, "--format"},
        BadCommandLine{{}, "TESTKIT_TEST_THREADS", {{"TESTKIT_TEST_THREADS", "lots"}}},
        BadCommandLine{{"--report-time"}, "TESTKIT_TIME_UNIT", {{"TESTKIT_TIME_UNIT", "50"}}},
        BadCommandLine{{"--ensure-time"},
                       "TESTKIT_TIME_INTEGRATION",
                       {{"TESTKIT_TIME_INTEGRATION", "900,800"}}},
        BadCommandLine{{"--report-time"}, "got `1,x`", {{"TESTKIT_TIME_UNIT", "1,x"}}},
        // Line breaks inside a quoted value, as a fuzzed command line had them.
        BadCommandLine{{"--test-threads", "1\n2"}, "got `1 2`"},
        BadCommandLine{{"--shuffle-seed", "7\r"}, "got `7 `"}, BadCommandLine{{"-\rtest"}, "test"},
        BadCommandLine{{"--color", "red\r\nblue"}, "blue"}));

TEST_F(RunnerTest, EnvironmentSetsTheThreadCountAndTheOptionWins) {
  ScopedEnv env("TESTKIT_TEST_THREADS", "1");
  const auto records = seven_records();
  // One thread runs in registry order whatever else happens.
  EXPECT_EQ(result_lines(run({}, records).out), ok_lines({kSevenNames.begin(), kSevenNames.end()}));
  // Checks the status alone, because three threads finish in no fixed order. With the variable
  // still set to 1, this shows that the two settings may be given together.
  EXPECT_EQ(run({"--test-threads", "3"}, records).status, 0);
}

struct IgnoredCase {
  std::vector<std::string> args;
  std::vector<std::string> lines;
  std::string summary;
  // How many bodies must really run, checked against `g_runs`.
  int runs;
  friend void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << command_line(c.args); }
};

class IgnoredTest : public RunnerTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredTest, ReportsOrRunsIgnoredAndNeverRunsBuildOnlyRecords) {
  const IgnoredCase& c = GetParam();
  // The build-only records point at `passing` too, so running one by mistake would raise `g_runs`
  // instead of crashing on a null function. Two ignored records cover a reason and no reason.
  const std::vector<TestRecord> records = {
      make_record("build_checked", &passing, "t.cpp", 1, 4, compile_only),
      make_record("must_not_compile", &passing, "t.cpp", 2, 4, compile_fail),
      make_record("needs_network", &passing, "t.cpp", 3, 4, Ignore{"needs a network"}),
      make_record("plain", &passing, "t.cpp", 4, 4),
      make_record("someday", &passing, "t.cpp", 5, 4, Ignore{}),
  };
  auto args = c.args;
  args.insert(args.end(), {"--test-threads", "1"});
  const auto result = run(args, records);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result_lines(result.out), c.lines);
  EXPECT_NE(result.out.find(c.summary), std::string::npos) << result.out;
  EXPECT_EQ(g_runs, c.runs);
}

// Of the five records, the default run executes `plain` and reports four as ignored. `--ignored`
// selects just the two marked `Ignore`, so the other three count as filtered out.
// `--include-ignored` runs those two and `plain`, while the build-only pair stays ignored even
// then.
INSTANTIATE_TEST_SUITE_P(
    Modes, IgnoredTest,
    ::testing::Values(
        IgnoredCase{{},
                    {"test build_checked ... ignored, build-only: compiled, never run",
                     "test must_not_compile ... ignored, build-only: expected not to compile, "
                     "never run",
                     "test needs_network ... ignored, needs a network", "test plain ... ok",
                     "test someday ... ignored"},
                    "1 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out",
                    1},
        IgnoredCase{{"--ignored"},
                    {"test needs_network ... ok", "test someday ... ok"},
                    "2 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out",
                    2},
        IgnoredCase{{"--include-ignored"},
                    {"test build_checked ... ignored, build-only: compiled, never run",
                     "test must_not_compile ... ignored, build-only: expected not to compile, "
                     "never run",
                     "test needs_network ... ok", "test plain ... ok", "test someday ... ok"},
                    "3 passed; 0 failed; 2 ignored; 0 measured; 0 filtered out",
                    3}));

// The failed check's message contains "left: 3" and "right: 0", the text that the cases below look
// for. The next function fails with a foreign exception instead.
void fails_with_left_3() { CHECK_EQ(3, 0); }
void fails_by_throwing() { throw std::logic_error("not this way"); }

struct ExpectedFailureCase {
  const char* what;
  void (*function)();
  // Passed to `make_record` as an option. Left empty, it accepts a failure with whatever message;
  // with a text, the message has to contain it.
  ExpectFailure expectation;
  bool passes;
  std::string message;  // part of the report when it does not pass
  friend void PrintTo(const ExpectedFailureCase& c, std::ostream* os) { *os << c.what; }
};

class ExpectedFailureTest : public RunnerTest,
                            public ::testing::WithParamInterface<ExpectedFailureCase> {};

TEST_P(ExpectedFailureTest, PassesOnlyByFailingAsExpected) {
  const ExpectedFailureCase& c = GetParam();
  const std::vector<TestRecord> records = {
      make_record("expected_to_fail", c.function, "t.cpp", 1, 4, c.expectation)};
  const auto result = run({}, records);
  if (c.passes) {
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result_lines(result.out), ok_lines({"expected_to_fail"}));
    // A failure that was expected must not leave a failure section behind, although the body did
    // throw.
    EXPECT_EQ(result.out.find("failures:"), std::string::npos) << result.out;
  } else {
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_EQ(result_lines(result.out),
              std::vector<std::string>{"test expected_to_fail ... FAILED"});
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
  }
}

// A scenario expected to fail can go wrong in two ways. In "text missing" it fails, but with
// "left: 3" where "left: 4" was wanted, and the report quotes both. In "no failure" the body
// returns normally, which is itself the failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpectedFailureTest,
    ::testing::Values(
        ExpectedFailureCase{"any failure", &fails_with_left_3, ExpectFailure{}, true, ""},
        ExpectedFailureCase{"an exception", &fails_by_throwing, ExpectFailure{}, true, ""},
        ExpectedFailureCase{"text found", &fails_with_left_3, ExpectFailure{"left: 3"}, true, ""},
        ExpectedFailureCase{"text missing", &fails_with_left_3, ExpectFailure{"left: 4"}, false,
                            "the failure message does not contain the expected text\n message: "
                            "`assertion `left == right` failed\n  left: 3\n right: 0`\nexpected: "
                            "`left: 4`"},
        ExpectedFailureCase{"no failure", &passing, ExpectFailure{}, false,
                            "expected_to_fail failed:\nthe scenario passed but was expected to "
                            "fail\n"}),
    [](const auto& info) {
      // GoogleTest does not accept spaces in a parameterised test's name, so they become
      // underscores. The names must also differ from one another.
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(RunnerTest, UnexpectedExceptionsFailWithTheirDescription) {
  const std::vector<TestRecord> records = {make_record("throws", &throwing, "t.cpp", 1, 4)};
  const auto result = run({}, records);
  EXPECT_EQ(result.status, kExitFailed);
  // The text after "unexpected exception: " is what the exception's `what()` returns. The heading
  // has no file and line, since a standard exception does not carry them.
  EXPECT_NE(result.out.find("---- throws stdout ----\nthrows failed:\n"
                            "unexpected exception: disk on fire\n"),
            std::string::npos)
      << result.out;
}

TEST_F(RunnerTest, ShowOutputAddsTheCapturedOutputOfPassedScenarios) {
  const std::vector<TestRecord> records = {make_record("loud", &passing, "t.cpp", 1, 4),
                                           make_record("quiet", &sleepy, "t.cpp", 2, 4)};
  const auto plain = run({"--test-threads", "1"}, records);
  EXPECT_EQ(plain.out.find("output of a passing scenario"), std::string::npos) << plain.out;

  // `sleepy` prints nothing, so "quiet" gets no output block and appears just in the list of
  // names. "loud" appears in both.
  const auto shown = run({"--test-threads", "1", "--show-output"}, records);
  EXPECT_EQ(without_duration(shown.out),
            "running 2 tests\n"
            "test loud ... ok\n"
            "test quiet ... ok\n"
            "\n"
            "successes:\n"
            "\n"
            "---- loud stdout ----\n"
            "output of a passing scenario\n"
            "\n"
            "successes:\n"
            "    loud\n"
            "    quiet\n"
            "\n"
            "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in T\n");
}

// Points a standard stream at a string for one test, as a terminal would receive what passes.
class StreamRedirect {
 public:
  // `rdbuf(new)` installs the sink and returns the buffer it replaced, which is kept in `old_`.
  // This works because `sink_` is declared before `old_` and so is already constructed when its
  // buffer is taken.
  explicit StreamRedirect(std::ostream& stream)
      : stream_(stream), old_(stream.rdbuf(sink_.rdbuf())) {}
  // Restores the old buffer before the members are destroyed; otherwise the global stream would
  // keep pointing into a dead `sink_`.
  ~StreamRedirect() { stream_.rdbuf(old_); }
  // A copy would restore the same stream a second time, possibly after another redirect had taken
  // it over.
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;
  std::string text() const { return sink_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream sink_;
  std::streambuf* old_;
};

TEST_F(RunnerTest, CaptureKeepsOutputOffTheStreamsAndNocaptureLetsItThrough) {
  const std::vector<TestRecord> records = {make_record("loud", &passing, "t.cpp", 1, 4),
                                           make_record("failing", &failing, "t.cpp", 2, 4)};
  for (const char* flag : {"--nocapture", "--no-capture"}) {
    // Created inside the loop, so that the second spelling of the flag starts with empty sinks.
    const StreamRedirect stdout_redirect(std::cout);
    const StreamRedirect stderr_redirect(std::cerr);
    const auto result = run({"--test-threads", "1", flag}, records);
    EXPECT_EQ(stdout_redirect.text(), "output of a passing scenario\nseen before the failure\n");
    EXPECT_EQ(stderr_redirect.text(), "and on stderr");
    EXPECT_EQ(result.out.find("seen before the failure"), std::string::npos) << result.out;
    // With capture off, the failure position follows straight after the heading, because there is
    // no stored output to print between them.
    EXPECT_NE(result.out.find("---- failing stdout ----\n" + failure_line("failing")),
              std::string::npos)
        << result.out;
  }
  {
    const StreamRedirect stdout_redirect(std::cout);
    const StreamRedirect stderr_redirect(std::cerr);
    // The same records with capture left at its default: the streams stay empty and the text turns
    // up in the report instead.
    const auto result = run({"--test-threads", "1"}, records);
    EXPECT_EQ(stdout_redirect.text(), "");
    EXPECT_EQ(stderr_redirect.text(), "");
    EXPECT_NE(result.out.find("seen before the failure\nand on stderr\n"), std::string::npos);
  }
}

TEST_F(RunnerTest, ShuffleSeedGivesARepeatableOrderAndIsPrinted) {
  const auto records = seven_records();
  // The two runs give the same options in a different order, which must not influence the shuffle.
  // One thread makes the printed order equal to the order of execution.
  const auto first = run({"--shuffle-seed", "42", "--test-threads", "1"}, records);
  const auto second = run({"--test-threads", "1", "--shuffle-seed", "42"}, records);
  EXPECT_EQ(lines_of(first.out).front(), "shuffle seed: 42");
  EXPECT_EQ(result_lines(first.out), result_lines(second.out));
  // Written down: a seed must give this order on every machine and in every later version.
  EXPECT_EQ(result_lines(first.out),
            ok_lines({"hook_check_clears_idle_ready", "hook_idle_leaves_messages_for_poll",
                      "hook_check_no_messages_returns_empty", "hook_idle_sets_idle_ready",
                      "full_hook_chain_deliver_check_idle", "hook_check_drains_pending_message",
                      "session_cache_populated_on_lookup"}));
  // A different seed has to give a different order here, or the seed might be ignored altogether.
  EXPECT_NE(result_lines(run({"--shuffle-seed", "43", "--test-threads", "1"}, records).out),
            result_lines(first.out));

  const auto shuffled = run({"--shuffle", "--test-threads", "1"}, records);
  std::smatch seed;
  // Needs a variable of its own: `seed` holds iterators into this string and is read further down.
  const std::string head = lines_of(shuffled.out).front();
  ASSERT_TRUE(std::regex_match(head, seed, std::regex(R"(shuffle seed: (\d+))"))) << head;
  // Without a given seed the runner picks one and prints it. Feeding the printed number back must
  // reproduce the order, which is what makes a shuffled failure repeatable.
  const auto repeated = run({"--shuffle-seed", seed[1].str(), "--test-threads", "1"}, records);
  EXPECT_EQ(result_lines(repeated.out), result_lines(shuffled.out));
}

TEST_F(RunnerTest, FailFastStartsNothingAfterTheFirstFailure) {
  const std::vector<TestRecord> records = {
      make_record("a", &passing, "t.cpp", 1, 4), make_record("b", &failing, "t.cpp", 2, 4),
      make_record("c", &passing, "t.cpp", 3, 4), make_record("d", &passing, "t.cpp", 4, 4)};
  // With one thread nothing else is under way when `b` fails, so the outcome is exact: `a` and `b`
  // run, while `c` and `d` get no result line.
  const auto fast = run({"--fail-fast", "--test-threads", "1"}, records);
  EXPECT_EQ(fast.status, kExitFailed);
  EXPECT_EQ(result_lines(fast.out),
            (std::vector<std::string>{"test a ... ok", "test b ... FAILED"}));
  EXPECT_EQ(g_runs, 2);
  EXPECT_NE(fast.out.find("test result: FAILED. 1 passed; 1 failed;"), std::string::npos);

  // `SetUp` ran once before this test, so the two runs counted above have to be cleared by hand.
  g_runs = 0;
  const auto all = run({"--test-threads", "1"}, records);
  EXPECT_EQ(result_lines(all.out).size(), 4u);
  EXPECT_EQ(g_runs, 4);
}

TEST_F(RunnerTest, ReportTimeAddsEachDurationAndNamesTheLimitPassed) {
  // The two numbers are the warning and the critical limit in milliseconds. The unit scenario
  // `slow` takes 30 ms, over 1 and under 10000, so the warning limit is named. `fast` does not
  // move the fake clock and shows 0.000s, and the ignored one has no duration.
  ScopedEnv unit_limits("TESTKIT_TIME_UNIT", "1,10000");
  const std::vector<TestRecord> records = {
      make_record("fast", &passing, "t.cpp", 1, 4),
      make_record("slow", &sleepy, "t.cpp", 2, 4, unit),
      make_record("skipped", &passing, "t.cpp", 3, 4, Ignore{"later"})};
  const auto result = run({"--report-time", "--test-threads", "1"}, records, &fake_now);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result_lines(result.out),
            (std::vector<std::string>{"test fast ... ok <0.000s>",
                                      "test slow ... ok <0.030s> (over the 0.001s warning limit)",
                                      "test skipped ... ignored, later"}));
}

TEST_F(RunnerTest, EnsureTimeFailsAScenarioOverTheCriticalLimitOfItsKind) {
  ScopedEnv unit_limits("TESTKIT_TIME_UNIT", "1,5");
  const std::vector<TestRecord> records = {make_record("slow_integration", &sleepy, "t.cpp", 1, 4),
                                           make_record("slow_unit", &sleepy, "t.cpp", 2, 4, unit)};

  // `--report-time` names the passed limit but leaves the result alone: 30 ms is over the critical
  // 5 ms and the status is still 0.
  const auto reported = run({"--report-time", "--test-threads", "1"}, records, &fake_now);
  EXPECT_EQ(reported.status, 0) << reported.out;
  EXPECT_NE(reported.out.find("(over the 0.005s critical limit)"), std::string::npos);

  // Now the critical limit decides. Both scenarios take 30 ms, yet the 5 ms limit is set for the
  // unit kind, so `slow_unit` fails although its body passed, and `slow_integration` is ok.
  const auto ensured = run({"--ensure-time", "--test-threads", "1"}, records, &fake_now);
  EXPECT_EQ(ensured.status, kExitFailed);
  EXPECT_EQ(result_lines(ensured.out),
            (std::vector<std::string>{"test slow_integration ... ok <0.030s>",
                                      "test slow_unit ... FAILED <0.030s> (over the 0.005s "
                                      "critical limit)"}));
  EXPECT_NE(ensured.out.find("slow_unit failed:\ntime limit exceeded: took 0.030s, "
                             "over the 0.005s critical limit\n"),
            std::string::npos)
      << ensured.out;
}

TEST_F(RunnerTest, ColourMarksOnlyTheResultWords) {
  const std::vector<TestRecord> records = {
      make_record("a", &passing, "t.cpp", 1, 4), make_record("b", &failing, "t.cpp", 2, 4),
      make_record("c", &passing, "t.cpp", 3, 4, Ignore{"later"})};
  // Needs "always", since the report goes to a string. The escape codes are 32 for green, 31 for
  // red and 33 for yellow, and 0 resets the colour straight after the word, so the ignore reason
  // stays plain.
  const auto coloured = run({"--color", "always", "--test-threads", "1"}, records);
  EXPECT_EQ(
      result_lines(coloured.out),
      (std::vector<std::string>{"test a ... \x1b[32mok\x1b[0m", "test b ... \x1b[31mFAILED\x1b[0m",
                                "test c ... \x1b[33mignored\x1b[0m, later"}));
  EXPECT_NE(coloured.out.find("test result: \x1b[31mFAILED\x1b[0m. 1 passed;"), std::string::npos);

  // "auto" colours only the real standard output on a terminal, never a string stream.
  for (const char* mode : {"never", "auto"}) {
    // A search for the escape character alone catches colour anywhere in the report, not just in
    // the result lines.
    EXPECT_EQ(run({"--color", mode}, records).out.find('\x1b'), std::string::npos) << mode;
  }
}

TEST_F(RunnerTest, TerseReportsOneCharacterPerScenario) {
  const std::vector<TestRecord> records = {make_record("a", &passing, "t.cpp", 1, 4),
                                           make_record("b", &failing, "t.cpp", 2, 4),
                                           make_record("c", &passing, "t.cpp", 3, 4, Ignore{})};
  // ".Fi" stands for passed, failed and ignored in record order, and the line ends after the last
  // scenario. The failure section and summary are laid out as in the pretty format.
  const std::string expected =
      "running 3 tests\n"
      ".Fi\n"
      "\n"
      "failures:\n"
      "\n"
      "---- b stdout ----\n"
      "seen before the failure\n"
      "and on stderr\n" +
      failure_line("b") +
      "\n"
      "boom: 3 != 4\n"
      "\n"
      "failures:\n"
      "    b\n"
      "\n"
      "test result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
      "finished in T\n";
  // Three spellings of the same format must give the same report, so they share one expected text.
  for (const auto& args : {std::vector<std::string>{"-q"}, std::vector<std::string>{"--quiet"},
                           std::vector<std::string>{"--format", "terse"}}) {
    auto with_threads = args;
    with_threads.insert(with_threads.end(), {"--test-threads", "1"});
    const auto result = run(with_threads, records);
    EXPECT_EQ(result.status, kExitFailed);
    EXPECT_EQ(without_duration(result.out), expected) << args[0];
  }
}

TEST_F(RunnerTest, NothingSelectedCountsAsPassed) {
  // With `--exact`, "hook" has to equal a complete name and matches none, although it is part of
  // six. An empty selection is therefore a success, and a mistyped filter shows up in the "7
  // filtered out" count, not in the status.
  const auto result = run({"--exact", "hook"}, seven_records());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(without_duration(result.out),
            "running 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; "
            "7 filtered out; finished in T\n");
}

}  // namespace
}  // namespace testkit
