// Black-box tests of the hook_chain suite: its build against kiv_stand_in (a correct tool, or one
// fault at a time) and its build against a tool that does not exist, run through their command
// line, judged by exit status, report, and what the stand-in recorded of each run.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "invocation_record.h"
#include "testkit/platform/current_process.h"
#include "testkit/platform/files.h"
#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"

namespace {

namespace fs = std::filesystem;
using stand_in::InvocationRecord;

constexpr std::string_view kStandInSuite = HOOK_CHAIN_STAND_IN_SUITE;
constexpr std::string_view kMissingToolSuite = HOOK_CHAIN_MISSING_TOOL_SUITE;
constexpr std::string_view kBackslashSuite = HOOK_CHAIN_BACKSLASH_SUITE;
constexpr std::string_view kStandInTool = KIV_STAND_IN_TOOL;
constexpr std::string_view kSuiteSource = HOOK_CHAIN_SOURCE;

// In the mode column: run the build whose tool does not exist.
constexpr std::string_view kNoTool = "(no tool)";

// The names serve as --exact filters, as keys when the report is searched and as parts of
// generated test names, so a scenario renamed in the suite must be renamed here as well.
constexpr std::string_view kChain = "full_hook_chain_deliver_check_idle";
constexpr std::string_view kClears = "hook_check_clears_idle_ready";
constexpr std::string_view kDrains = "hook_check_drains_pending_message";
constexpr std::string_view kEmpty = "hook_check_no_messages_returns_empty";
constexpr std::string_view kLeaves = "hook_idle_leaves_messages_for_poll";
constexpr std::string_view kSets = "hook_idle_sets_idle_ready";
constexpr std::string_view kCache = "session_cache_populated_on_lookup";
// Alphabetical, which is the order of the listing and of a one-thread run, and not the order in
// which the source defines the scenarios.
constexpr std::array<std::string_view, 7> kRegistryOrder = {kChain,  kClears, kDrains, kEmpty,
                                                            kLeaves, kSets,   kCache};

// The bytes the suite hands over, as fixed for the tool.
constexpr std::string_view kLiveAgentIds = R"({"ids":[],"last_used":""})";
constexpr std::string_view kLastSeenVersion = R"({"version":"1.11.15"})";
constexpr std::string_view kEmptyPayload = R"({"session_id":"test-session-empty-001"})";
constexpr std::string_view kIdleSetPayload =
    R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})";
constexpr std::string_view kInboxMessage = "__REPLY_TO__:late-sender\nLate message for idle drain";
// The newline at the end belongs to the body and must reach the tool's standard input unchanged.
constexpr std::string_view kDeliverBody = "Chain test message\n";

using testkit::read_file;

// The suite's standard streams are in text mode on Windows, where its C run-time writes each
// "\n" as "\r\n"; the report is judged as the suite meant it.
std::string as_written(std::string text) {
#ifdef _WIN32
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A carriage return is dropped only when a line feed follows: "a\r\nb" becomes "a\nb", while a
    // lone one, or one at the very end, is kept. The length is tested before text[i + 1] is read.
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  }
  return plain;
#else
  return text;
#endif
}

struct SuiteRun {
  int status = -1;
  std::int64_t pid = -1;
  std::string report;  // the suite's standard output
  std::string errors;  // its standard error
};

// Each test runs the suite with a private temporary location (TMPDIR), so that whatever a
// sandbox leaves behind is seen, and with a private record directory for the stand-in.
class HookChainSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The deliver runner must not set KIV_SESSION_ID; an inherited one would hide that.
    testkit::set_environment_variable("KIV_SESSION_ID", std::nullopt);
    // Only the last level is made here; scratch_ is a member, so its directory exists before SetUp
    // runs.
    fs::create_directory(tmp());
  }

  fs::path tmp() const { return scratch_.path() / "tmp"; }
  // Kept beside tmp() and not inside it, where expect_no_sandbox_left would take the records for
  // leftovers.
  fs::path record_dir() const { return scratch_.path() / "record"; }
  // Reads the directory anew on each call, so it reflects the suite runs up to that moment, less
  // whatever a test has removed.
  std::vector<InvocationRecord> records() const {
    return stand_in::read_invocation_records(record_dir());
  }

  SuiteRun run_suite(std::string_view mode, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> extra_env = {}) const {
    return run_build(mode == kNoTool ? kMissingToolSuite : kStandInSuite, mode, std::move(args),
                     std::move(extra_env));
  }

  // Runs one build of the suite to its end and captures both streams. For kNoTool the mode
  // variable is set to "correct", which has no effect because that build finds no tool to read it.
  SuiteRun run_build(std::string_view suite, std::string_view mode, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> extra_env = {}) const {
    // TMPDIR for POSIX, TMP for Windows (GetTempPathW reads it first).
    testkit::Command command{fs::path(suite),
                             std::move(args),
                             {{"TMPDIR", tmp().string()},
                              {"TMP", tmp().string()},
                              {"STAND_IN_MODE", std::string(mode == kNoTool ? "correct" : mode)},
                              {"STAND_IN_RECORD", record_dir().string()}},
                             std::nullopt};
    // Appended after the fixed variables. The inherited-session test uses this to put back the
    // KIV_SESSION_ID that SetUp removed.
    for (auto& variable : extra_env) command.env_overrides.push_back(std::move(variable));
    testkit::Completed done = testkit::run_to_completion(command);
    SuiteRun run;
    run.pid = done.id;
    run.status = done.code;
    run.report = as_written(std::move(done.output.out));
    run.errors = as_written(std::move(done.output.err));
    return run;
  }

  // Every sandbox is gone once the suite has exited, whatever the outcome.
  void expect_no_sandbox_left() const {
    // The listing catches anything left under tmp(), also from a sandbox whose tool never started.
    // The loop over the records then checks each home by its own path, which would find one made
    // outside tmp() as well.
    for (const auto& entry : fs::directory_iterator(tmp())) {
      ADD_FAILURE() << "left in the temporary location: " << entry.path();
    }
    for (const InvocationRecord& record : records()) {
      const auto& home = record.env.at("HOME");
      // ASSERT leaves this function at once, so the dereference below is not reached without a
      // value.
      ASSERT_TRUE(home.has_value());
      EXPECT_FALSE(fs::exists(*home)) << *home;
    }
  }

  // GoogleTest builds a new fixture object for each test, so each gets its own directory and no
  // test sees another's records.
  testkit::TempDir scratch_ = testkit::TempDir::create();
};

// The failure message that the report shows under `scenario`, if it failed.
std::optional<std::string> failure_message(const std::string& report, std::string_view scenario) {
  // The leading newline ties the name to the start of a line, so the same words inside another
  // message do not match.
  const std::string head = fmt::format("\n{} failed at ", scenario);
  const std::size_t at = report.find(head);
  if (at == std::string::npos) return std::nullopt;
  // The rest of the head line holds the position and ends in ":\n"; the message begins two
  // characters after that point, past the colon and the newline.
  const std::size_t start = report.find(":\n", at + head.size());
  if (start == std::string::npos) return std::nullopt;
  const std::size_t next = report.find("\n\n---- ", start);
  const std::size_t last = report.find("\n\nfailures:\n", start);
  // The message ends at the next block or at the closing list of failures, whichever comes first.
  // npos is the largest size_t, so min picks the one that was found. A blank line alone does not
  // end it, because some messages contain one, such as those quoting deliver's stderr.
  const std::size_t end = std::min(next, last);
  if (end == std::string::npos) return std::nullopt;
  return report.substr(start + 2, end - start - 2);
}

// Whether `text` is `pattern`, where each "…" in the pattern stands for any text.
bool matches(std::string_view text, std::string_view pattern) {
  constexpr std::string_view kAny = "…";
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t any = pattern.find(kAny, from);
    // With no mark left, any is npos and the length npos - from is at least as long as what
    // remains, so substr takes everything to the end. "a…b" splits into "a" and "b", and "…b" into
    // an empty piece and "b".
    pieces.push_back(pattern.substr(from, any - from));
    if (any == std::string_view::npos) break;
    // The mark takes three bytes in UTF-8, hence its size and not 1.
    from = any + kAny.size();
  }
  // Without a mark the whole text must be equal. The code below would count the single piece
  // twice, once as the prefix and once as the suffix.
  if (pieces.size() == 1) return text == pattern;
  if (!text.starts_with(pieces.front())) return false;
  std::size_t pos = pieces.front().size();
  // Each middle piece is taken at its first place after the previous one. That leaves the most
  // text for the pieces still to come, so no other choice has to be tried.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = text.find(pieces[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + pieces[i].size();
  }
  // The length test keeps the last piece from overlapping text already used: "ab…b" does not match
  // "ab", since position 2 plus 1 character exceeds the length 2.
  return text.size() >= pos + pieces.back().size() && text.ends_with(pieces.back());
}

// GoogleTest accepts only ASCII letters, digits and underscores in parameter names, so "(no tool)"
// becomes "_no_tool_". The cast is needed because isalnum is undefined for negative char values.
std::string safe_name(std::string_view text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// ---------------------------------------------------------------------------------------------
// Each fault fails the right scenario with the right message; the correct tool passes.

struct FaultCase {
  // Either kNoTool or a value for STAND_IN_MODE. The views in this struct refer to literals and
  // constants with static storage, so cases can be copied without their text going out of scope.
  std::string_view mode;
  std::string_view scenario;
  int status;                // the suite's exit status
  std::string_view message;  // the whole failure message, "…" for any text; empty when it passes
};

// The shape of a failed CHECK_EQ_MSG: the scenario's own text, then the two values, where left is
// the exit code the tool returned.
constexpr std::string_view kHookCheckExit1 =
    "hook-check should always exit 0\n  left: 1\n right: 0";
// A failed CHECK_EQ, which has no text of its own and prints a general heading instead.
constexpr std::string_view kBareExit1 = "assertion `left == right` failed\n  left: 1\n right: 0";
constexpr std::string_view kNotCleared =
    ".idle-ready should be cleared by hook-check (agent is busy)";
// The drain scenario's messages quote the stand-in's whole output, as it printed it.
constexpr std::string_view kNoKey =
    "hook-check should output hookSpecificOutput JSON, got: "
    R"({"hookOutput":{"hookEventName":"PostToolUse","additionalContext":"<kiv_messages count=\"1\">\n<message id=\"1\" from=\"friend\">Hello from integration test</message>\n</kiv_messages>"}})"
    "\n";
// The key is present, so the scenario passes its first output check and stops at the second.
constexpr std::string_view kNoBody =
    "hook-check should include message body in output, got: "
    R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"<kiv_messages count=\"1\">\n<message id=\"1\" from=\"friend\"></message>\n</kiv_messages>"}})"
    "\n";
// Key and body are both present, so the third output check is the one that fails.
constexpr std::string_view kNoMarkup =
    "hook-check should wrap messages in kiv_messages XML, got: "
    R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"<messages count=\"1\">\n<message id=\"1\" from=\"friend\">Hello from integration test</message>\n</messages>"}})"
    "\n";
// Key and body are both missing; the key is checked first and is the one reported.
constexpr std::string_view kNoKeyNorBody =
    "hook-check should output hookSpecificOutput JSON, got: "
    R"({"hookOutput":{"hookEventName":"PostToolUse","additionalContext":"<kiv_messages count=\"1\">\n<message id=\"1\" from=\"friend\"></message>\n</kiv_messages>"}})"
    "\n";
// Body and markup are both missing; the body is checked before the markup.
constexpr std::string_view kNoBodyNorMarkup =
    "hook-check should include message body in output, got: "
    R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"<messages count=\"1\">\n<message id=\"1\" from=\"friend\"></message>\n</messages>"}})"
    "\n";

// How the system reports a program in a directory that does not exist. Windows' text differs
// between versions (and Wine), so only its code is fixed there.
#ifdef _WIN32
#define KIV_MISSING_TOOL_ERROR " (os error 3)"
#else
// A macro and not a constant, so that it joins the string literal before it in the table at
// compile time. Code 2 is ENOENT.
#define KIV_MISSING_TOOL_ERROR "No such file or directory (os error 2)"
#endif

// clang-format off
const std::vector<FaultCase> kFaultCases = {
    // mode                          scenario  status  message
    {"correct",                      kChain,   0, ""},
    {"correct",                      kClears,  0, ""},
    {"correct",                      kDrains,  0, ""},
    {"correct",                      kEmpty,   0, ""},
    {"correct",                      kLeaves,  0, ""},
    {"correct",                      kSets,    0, ""},
    {"correct",                      kCache,   0, ""},
    {"check_exit_1",                 kEmpty,   101, kHookCheckExit1},
    {"check_exit_1",                 kClears,  101, kBareExit1},
    {"check_exit_1",                 kDrains,  101, kHookCheckExit1},
    {"check_exit_1",                 kCache,   101, kBareExit1},
    {"check_exit_1",                 kChain,   101, kBareExit1},
    {"check_exit_3",                 kEmpty,   101, "hook-check should always exit 0\n  left: 3\n right: 0"},
    {"check_exit_3",                 kClears,  101, "assertion `left == right` failed\n  left: 3\n right: 0"},
    {"check_prints_visible",         kEmpty,   101, "hook-check with no messages should produce empty stdout, got: \u3000x \n"},
    {"check_prints_visible",         kClears,  0, ""},
    {"check_prints_visible",         kCache,   0, ""},
    {"check_prints_whitespace",      kEmpty,   0, ""},
    {"check_leaves_idle_ready",      kClears,  101, kNotCleared},
    {"check_idle_ready_dir",         kClears,  101, kNotCleared},
    {"check_output_no_key",          kDrains,  101, kNoKey},
    {"check_output_no_key",          kChain,   0, ""},
    {"check_output_no_body",         kDrains,  101, kNoBody},
    {"check_output_no_body",         kChain,   101, "hook-check should output the delivered message, got: …"},
    {"check_output_no_markup",       kDrains,  101, kNoMarkup},
    {"check_output_no_markup",       kChain,   0, ""},
    {"check_output_markup_only",     kDrains,  101, kNoKeyNorBody},
    {"check_output_key_only",        kDrains,  101, kNoBodyNorMarkup},
    {"check_output_plain_text",      kDrains,  0, ""},
    {"check_output_plain_text",      kChain,   0, ""},
    {"check_leaves_has_messages",    kDrains,  101, ".has-messages sentinel should be cleared after hook-check drain"},
    {"check_leaves_has_messages",    kChain,   101, "assertion failed: !perch.join(\".has-messages\").exists()"},
    {"check_deletes_row",            kDrains,  101, "spool message should be marked delivered after hook-check\n  left: 0\n right: 1"},
    {"check_duplicates_row",         kDrains,  101, "spool message should be marked delivered after hook-check\n  left: 2\n right: 1"},
    {"check_leaves_pending",         kDrains,  101, "spool message should be marked delivered after hook-check\n  left: 0\n right: 1"},
    {"check_deletes_spool",          kDrains,  101, "failed step: running \"SELECT COUNT(*) FROM messages WHERE delivered = 1\": SQLite error 1 (SQLITE_ERROR): no such table: messages"},
    {"check_marks_idle",             kChain,   101, "assertion failed: !perch.join(\".idle-ready\").exists()"},
    {"check_marks_idle",             kClears,  101, kNotCleared},
    {"check_cache_in_perch",         kCache,   101, "session cache should be populated after hook-check lookup"},
    {"check_cache_without_agent",    kCache,   101, "session cache should map session_id to kiv_id, got: {\"session_id\":\"test-session-cache-006\"}"},
    {"check_cache_empty",            kCache,   101, "session cache should contain the session_id, got: {}"},
    {"check_cache_not_utf8",         kCache,   101, "failed step: reading the session cache: the file is not valid UTF-8"},
    {"idle_exit_1",                  kSets,    101, "hook-idle should always exit 0\n  left: 1\n right: 0"},
    {"idle_exit_1",                  kLeaves,  101, kBareExit1},
    {"idle_exit_1",                  kChain,   101, kBareExit1},
    {"idle_prints_newline",          kLeaves,  101, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"},
    {"idle_prints_newline",          kSets,    0, ""},
    {"idle_prints_newline",          kChain,   0, ""},
    {"idle_prints_json",             kLeaves,  101, "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: {\"continue\":true}"},
    {"idle_prints_json",             kChain,   0, ""},
    {"idle_deletes_msg",             kLeaves,  101, "inbox message should remain for poll to deliver\n  left: 0\n right: 1"},
    {"idle_moves_msg",               kLeaves,  101, "inbox message should remain for poll to deliver\n  left: 0\n right: 1"},
    {"idle_renames_msg",             kLeaves,  101, "inbox message should remain for poll to deliver\n  left: 0\n right: 1"},
    {"idle_adds_msg",                kLeaves,  101, "inbox message should remain for poll to deliver\n  left: 2\n right: 1"},
    {"idle_adds_msg_dir",            kLeaves,  101, "inbox message should remain for poll to deliver\n  left: 2\n right: 1"},
    {"idle_adds_non_messages",       kLeaves,  0, ""},
    {"idle_skips_idle_ready",        kSets,    101, ".idle-ready should be set by hook-idle"},
    {"idle_skips_idle_ready",        kLeaves,  101, ".idle-ready should be set after hook-idle completes"},
    {"idle_skips_idle_ready",        kChain,   101, ".idle-ready should be set after hook-idle"},
    {"idle_reprints",                kChain,   101, "hook-idle should NOT re-output already drained messages"},
    {"idle_reprints",                kLeaves,  0, ""},
    {"deliver_no_marker",          kChain,   101, ".has-messages should be set after deliver"},
    {"deliver_exit_2",               kChain,   101, "deliver should exit 0, stderr: deliver: spool is locked by another writer\n\n  left: 2\n right: 0"},
    {"deliver_bad_utf8_stderr",      kChain,   101, "deliver should exit 0, stderr: deliver: bad \uFFFD\uFFFD bytes\n\n  left: 1\n right: 0"},
    {"long_stderr",                  kChain,   0, ""},
    {"long_stderr",                  kClears,  0, ""},
    {"long_stderr",                  kDrains,  0, ""},
    {"long_stderr",                  kEmpty,   0, ""},
    {"long_stderr",                  kLeaves,  0, ""},
    {"long_stderr",                  kSets,    0, ""},
    {"long_stderr",                  kCache,   0, ""},
    {kNoTool,                        kChain,   101, "deliver failed: NotFound: …" KIV_MISSING_TOOL_ERROR},
    {kNoTool,                        kClears,  101, "failed to spawn hook-check: NotFound: …" KIV_MISSING_TOOL_ERROR},
    {kNoTool,                        kDrains,  101, "failed to spawn hook-check: NotFound: …" KIV_MISSING_TOOL_ERROR},
    {kNoTool,                        kEmpty,   101, "failed to spawn hook-check: NotFound: …" KIV_MISSING_TOOL_ERROR},
    {kNoTool,                        kLeaves,  101, "failed to spawn hook-idle: NotFound: …" KIV_MISSING_TOOL_ERROR},
    {kNoTool,                        kSets,    101, "failed to spawn hook-idle: NotFound: …" KIV_MISSING_TOOL_ERROR},
    {kNoTool,                        kCache,   101, "failed to spawn hook-check: NotFound: …" KIV_MISSING_TOOL_ERROR},
};
// clang-format on

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.mode << " in " << c.scenario; }

// HookChainSuite already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FaultTable : public HookChainSuite, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, FailsTheRightScenarioWithTheRightMessage) {
  const FaultCase& c = GetParam();
  const SuiteRun run = run_suite(c.mode, {"--exact", std::string(c.scenario)});

  EXPECT_EQ(run.status, c.status) << run.report << run.errors;
  // Guards against a filter that selects nothing: such a run would show no failure message either
  // and could pass for a good one.
  EXPECT_NE(run.report.find("running 1 test\n"), std::string::npos) << run.report;
  const std::optional<std::string> message = failure_message(run.report, c.scenario);
  if (c.status == 0) {
    // The streamed *message is evaluated only if the expectation fails, which is just when there
    // is a message to read.
    EXPECT_FALSE(message) << *message;
    EXPECT_NE(run.report.find(fmt::format("test {} ... ok\n", c.scenario)), std::string::npos)
        << run.report;
  } else {
    // Stops the test here when there is no message, since the next lines dereference it.
    ASSERT_TRUE(message) << run.report;
    EXPECT_TRUE(matches(*message, c.message))
        << "message: " << *message << "\nexpected: " << c.message;
    EXPECT_NE(run.report.find(fmt::format("test {} ... FAILED\n", c.scenario)), std::string::npos)
        << run.report;
  }
  // Holds for failing scenarios too: one that stops halfway must still remove its temporary
  // directory on the way out.
  expect_no_sandbox_left();
}

// Yields names such as check_exit_1__hook_check_clears_idle_ready. A pair of mode and scenario may
// stand in the table only once, because GoogleTest refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) {
                           return safe_name(info.param.mode) + "__" +
                                  std::string(info.param.scenario);
                         });

// ---------------------------------------------------------------------------------------------
// A scenario stops at its failed step: the tool runs that would follow it never happen.

struct StepCase {
  // The same modes as in the fault table, judged here by which subcommands were started and not by
  // the report.
  std::string_view mode;
  std::string_view scenario;
  std::vector<std::string> commands;  // the subcommands the tool saw, in order
};

// clang-format off
const std::vector<StepCase> kStepCases = {
    {"correct",                 kChain, {"deliver", "hook-check", "hook-idle"}},
    {"deliver_no_marker",     kChain, {"deliver"}},
    {"deliver_exit_2",          kChain, {"deliver"}},
    {"deliver_bad_utf8_stderr", kChain, {"deliver"}},
    {"check_exit_1",            kChain, {"deliver", "hook-check"}},
    {"check_output_no_body",    kChain, {"deliver", "hook-check"}},
    {"check_marks_idle",        kChain, {"deliver", "hook-check"}},
    {"idle_exit_1",             kChain, {"deliver", "hook-check", "hook-idle"}},
    {"check_exit_1",            kDrains, {"hook-check"}},
};
// clang-format on

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.mode << " in " << c.scenario; }

class StepTable : public HookChainSuite, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepTable, ToolRunsEndAtTheFailedStep) {
  const StepCase& c = GetParam();
  // The status and the report are left to FaultTable. With deliver_exit_2, for example, the check
  // at the end of run_deliver fails, so the chain scenario leaves the single record "deliver" and
  // the two hooks do not run.
  run_suite(c.mode, {"--exact", std::string(c.scenario)});
  std::vector<std::string> commands;
  for (const InvocationRecord& record : records()) {
    // A run without arguments is kept as an empty string, so it still shows as an extra entry in
    // the comparison.
    commands.push_back(record.args.empty() ? std::string() : record.args.front());
  }
  EXPECT_EQ(commands, c.commands);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepTable, ::testing::ValuesIn(kStepCases), [](const auto& info) {
  return safe_name(info.param.mode) + "__" + std::string(info.param.scenario);
});

// ---------------------------------------------------------------------------------------------
// The bytes the tool sees: arguments, environment, standard input and every file of the sandbox.

using Tree = std::map<std::string, std::optional<std::string>>;  // path -> bytes; none: directory

// Takes a directory into memory for comparison as a whole. Since Tree is an ordered map, the order
// in which the file system lists entries does not matter.
Tree read_tree(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // generic_string() uses forward slashes on Windows too, so the keys equal the paths written
    // out in kRecordedCases and fresh_sandbox.
    const std::string path = fs::relative(entry.path(), root).generic_string();
    // A directory has no value and an empty file has the value "", so the two cannot be confused:
    // a directory named ready would not pass for the empty file ready.
    tree[path] = entry.is_directory() ? std::nullopt : std::optional(read_file(entry.path()));
  }
  return tree;
}

// What setup_home and create_perch lay down, byte for byte.
Tree fresh_sandbox(std::string_view agent, std::string_view session_id, std::int64_t suite_pid) {
  const std::string tool(kStandInTool);
  const std::string perch = fmt::format(".qel/kivery/{}", agent);
  const std::string settings =
      R"({"env":{"KIV":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})";
  // In a format string {{ and }} stand for single braces. The pid is that of the suite, which
  // writes info.json, and not that of the tool.
  const std::string info = fmt::format(
      R"({{"kiv_id":"{}","started":"12:00:00 PDT","mode":"listen","pid":{},"session_id":"{}","state":"listener"}})",
      agent, suite_pid, session_id);
  return {
      {".claude", std::nullopt},
      {".claude/settings.json", settings},
      {".claude/LIVE_AGENT_IDS.json", std::string(kLiveAgentIds)},
      {".qel", std::nullopt},
      {".qel/last-seen-version.json", std::string(kLastSeenVersion)},
      {".qel/kivery", std::nullopt},
      {perch, std::nullopt},
      {perch + "/inbox", std::nullopt},
      {perch + "/info.json", info},
      {perch + "/ready", ""},
  };
}

struct ExpectedRun {
  std::vector<std::string> args;
  std::string_view stdin_bytes;
  std::optional<std::string_view> session_env;  // KIV_SESSION_ID; none: unset
};

// agent and session_id must be the ones the scenario uses in the suite, because the perch path and
// the expected info.json are built from them.
struct RecordedCase {
  std::string_view scenario;
  std::string_view agent;
  std::string_view session_id;
  std::vector<ExpectedRun> runs;
  Tree seeded;        // what the scenario adds to the fresh sandbox before the first run
  bool seeded_spool;  // whether spool.db is among it (judged by its rows, not its bytes)
};

// <stamp> stands for digits that change with each run; normalise_inbox_stamps puts the same text
// into the tree that was read. The chain scenario seeds nothing, because its first run is deliver
// itself, and that run expects no session variable since SetUp has unset it.
const std::vector<RecordedCase> kRecordedCases = {
    {kEmpty,
     "empty-agent",
     "test-session-empty-001",
     {{{"hook-check"}, kEmptyPayload, "test-session-empty-001"}},
     {},
     false},
    {kDrains,
     "msg-agent",
     "test-session-msg-002",
     {{{"hook-check"}, R"({"session_id":"test-session-msg-002"})", "test-session-msg-002"}},
     {{".qel/kivery/msg-agent/.has-messages", ""}},
     true},
    {kClears,
     "idle-agent",
     "test-session-idle-003",
     {{{"hook-check"}, R"({"session_id":"test-session-idle-003"})", "test-session-idle-003"}},
     {{".qel/kivery/idle-agent/.idle-ready", ""}},
     false},
    {kSets,
     "idle-set-agent",
     "test-session-idle-004",
     {{{"hook-idle"}, kIdleSetPayload, "test-session-idle-004"}},
     {},
     false},
    {kLeaves,
     "idle-drain-agent",
     "test-session-idle-drain-005",
     {{{"hook-idle"},
       R"({"session_id":"test-session-idle-drain-005","hook_event_name":"Stop"})",
       "test-session-idle-drain-005"}},
     {{".qel/kivery/idle-drain-agent/inbox/<stamp>-99999.msg", std::string(kInboxMessage)}},
     false},
    {kCache,
     "cache-agent",
     "test-session-cache-006",
     {{{"hook-check"}, R"({"session_id":"test-session-cache-006"})", "test-session-cache-006"}},
     {},
     false},
    {kChain,
     "chain-agent",
     "test-session-chain-007",
     {{{"deliver", "chain-agent", "test-sender"}, kDeliverBody, std::nullopt},
      {{"hook-check"}, R"({"session_id":"test-session-chain-007"})", "test-session-chain-007"},
      {{"hook-idle"},
       R"({"session_id":"test-session-chain-007","hook_event_name":"Stop"})",
       "test-session-chain-007"}},
     {},
     false},
};

// The same clock and unit as the suite's nanosecond_stamp, so the values can be compared directly.
// A 64-bit count suffices for today's dates.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Replaces inbox file names made of a stamp and "-99999.msg" by "<stamp>-99999.msg" and checks
// that each stamp is the wall clock's nanoseconds at some moment of the run.
void normalise_inbox_stamps(Tree& tree, std::uint64_t started_ns, std::uint64_t ended_ns) {
  constexpr std::string_view kInbox = "/inbox/";
  constexpr std::string_view kTail = "-99999.msg";
  // The keys of a map cannot be changed in place, so the entries move into a new one that replaces
  // the old at the end.
  Tree normalised;
  for (auto& [path, bytes] : tree) {
    // For a path without "/inbox/" the name stays empty, so the entry is not stamped and passes
    // through unchanged.
    const std::size_t inbox = path.rfind(kInbox);
    const std::string_view name = inbox == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(path).substr(inbox + kInbox.size());
    // min keeps the subtraction from wrapping round when the name is shorter than the tail; digits
    // is then empty. "1712-99999.msg" leaves "1712".
    const std::string_view digits =
        name.substr(0, name.size() - std::min(name.size(), kTail.size()));
    // A leading zero is refused because the suite writes its stamp without padding. A name that
    // fails any of these tests keeps its spelling and then shows up as a difference in the tree
    // comparison.
    const bool stamped =
        name.ends_with(kTail) && !digits.empty() && digits.front() != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!stamped) {
      normalised[path] = std::move(bytes);
      continue;
    }
    const std::uint64_t stamp = std::stoull(std::string(digits));
    // Both bounds were read by the test just outside the suite's run, so a stamp in another unit,
    // such as microseconds, falls below the lower one.
    EXPECT_GE(stamp, started_ns) << path;
    EXPECT_LE(stamp, ended_ns) << path;
    normalised[path.substr(0, inbox + kInbox.size()) + "<stamp>" + std::string(kTail)] =
        std::move(bytes);
  }
  tree = std::move(normalised);
}

// The seeded spool: the table as created, one pending row with the suite's four values.
void expect_seeded_spool(const fs::path& spool) {
  // Read-only without the create flag, so a missing file is an error and not a new empty database.
  SQLite::Database db(spool, SQLite::OPEN_READONLY);
  SQLite::Statement schema(
      db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  // The columns can be read only when there is a current row, hence ASSERT and not EXPECT.
  ASSERT_TRUE(schema.executeStep());
  // SQLite keeps the statement as written, less its IF NOT EXISTS.
  EXPECT_EQ(schema.getColumn(0).getString(),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  // typeof() shows how SQLite stored each value. Reading a column as a string would not tell text
  // from a blob with the same bytes, nor would reading it as a number reveal one stored as text.
  SQLite::Statement rows(db,
                         "SELECT id, from_id, typeof(from_id), body, typeof(body), created_at, "
                         "typeof(created_at), ttl_seconds, typeof(ttl_seconds), delivered "
                         "FROM messages");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt64(), 1);
  EXPECT_EQ(rows.getColumn(1).getString(), "friend");
  EXPECT_EQ(rows.getColumn(2).getString(), "text");
  EXPECT_EQ(rows.getColumn(3).getString(), "Hello from integration test");
  EXPECT_EQ(rows.getColumn(4).getString(), "text");
  EXPECT_EQ(rows.getColumn(5).getInt64(), 0);
  EXPECT_EQ(rows.getColumn(6).getString(), "integer");
  EXPECT_EQ(rows.getColumn(7).getInt64(), 0);
  EXPECT_EQ(rows.getColumn(8).getString(), "integer");
  EXPECT_EQ(rows.getColumn(9).getInt64(), 0);
  // A false result means the statement is done, so the table holds exactly one row.
  EXPECT_FALSE(rows.executeStep());
}

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.scenario; }

class RecordedBytes : public HookChainSuite, public ::testing::WithParamInterface<RecordedCase> {};

TEST_P(RecordedBytes, ToolSeesExactlyWhatTheSuiteLaysDown) {
  const RecordedCase& c = GetParam();
  // The clock is read on both sides of the run, which gives the bounds for the stamp in the inbox
  // file's name.
  const std::uint64_t started_ns = now_ns();
  const SuiteRun run = run_suite("correct", {"--exact", std::string(c.scenario)});
  const std::uint64_t ended_ns = now_ns();
  ASSERT_EQ(run.status, 0) << run.report;

  const std::vector<InvocationRecord> seen = records();
  // The loop below uses one index for both lists, so their lengths must agree before it starts;
  // front() also needs at least one record.
  ASSERT_EQ(seen.size(), c.runs.size());
  // The first run's home is the reference for the others, which shows that all runs of a scenario
  // share one sandbox.
  const std::optional<std::string> home = seen.front().env.at("HOME");
  ASSERT_TRUE(home);
  // The sandbox must lie directly in the private temporary location, or the search for leftovers
  // there would miss it.
  EXPECT_EQ(fs::path(*home).parent_path(), tmp());
  EXPECT_TRUE(fs::path(*home).filename().string().starts_with(".tmp"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(fmt::format("run {} of {}", i + 1, c.scenario));
    const InvocationRecord& record = seen[i];
    const ExpectedRun& expected = c.runs[i];
    EXPECT_EQ(record.args, expected.args);
    EXPECT_EQ(record.stdin_bytes, expected.stdin_bytes);
    EXPECT_EQ(record.env.at("HOME"), home);
    EXPECT_EQ(record.env.at("USERPROFILE"), home);
    EXPECT_EQ(record.env.at("QEL_HOME"), (fs::path(*home) / ".qel").string());
    // Both sides are optional, so a variable that is unset differs from one that is set to an
    // empty value.
    EXPECT_EQ(
        record.env.at("KIV_SESSION_ID"),
        expected.session_env ? std::optional<std::string>(*expected.session_env) : std::nullopt);
    // The suite must be the tool's direct parent; a shell started in between would show another
    // process id here.
    EXPECT_EQ(record.parent_pid, std::to_string(run.pid));
  }

  // The first record's tree shows the sandbox as the suite handed it over. Later records would
  // include what the earlier runs changed.
  Tree tree = read_tree(seen.front().tree);
  normalise_inbox_stamps(tree, started_ns, ended_ns);
  // The bytes of a database file vary with the SQLite library that wrote it, so the spool is
  // judged by its schema and rows and then taken out of the tree before the exact comparison.
  if (c.seeded_spool) {
    const std::string spool = fmt::format(".qel/kivery/{}/spool.db", c.agent);
    ASSERT_TRUE(tree.contains(spool));
    expect_seeded_spool(seen.front().tree / spool);
    tree.erase(spool);
  }
  Tree expected = fresh_sandbox(c.agent, c.session_id, run.pid);
  // insert() keeps an entry that is already there, so seeded can add paths to the fresh sandbox
  // but not replace their content.
  expected.insert(c.seeded.begin(), c.seeded.end());
  EXPECT_EQ(tree, expected);
  // The settings text is 44 characters without the tool path: 15 before the first copy, 10 between
  // the two and 19 after the second.
  EXPECT_EQ(expected.at(".claude/settings.json")->size(), 44 + 2 * kStandInTool.size());
  expect_no_sandbox_left();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecordedBytes, ::testing::ValuesIn(kRecordedCases),
                         [](const auto& info) { return std::string(info.param.scenario); });

TEST_F(HookChainSuite, DeliverPassesAnInheritedSessionIdThrough) {
  // SetUp has removed the variable from this process; the extra environment sets it for this one
  // run of the suite.
  const SuiteRun run = run_suite("correct", {"--exact", std::string(kChain)},
                                 {{"KIV_SESSION_ID", "inherited-session"}});
  ASSERT_EQ(run.status, 0) << run.report;
  const std::vector<InvocationRecord> seen = records();
  ASSERT_EQ(seen.size(), 3u);
  // deliver gets the suite's own value, since run_deliver does not set the variable, whereas
  // run_hook replaces it for the two hooks.
  EXPECT_EQ(seen[0].env.at("KIV_SESSION_ID"), "inherited-session");
  EXPECT_EQ(seen[1].env.at("KIV_SESSION_ID"), "test-session-chain-007");
  EXPECT_EQ(seen[2].env.at("KIV_SESSION_ID"), "test-session-chain-007");
}

// The settings carry the tool path with forward slashes; the suite starts the tool by the path
// as it was fixed, backslash and all (the forward-slash spelling names no file).
TEST_F(HookChainSuite, SettingsCarryTheToolPathWithForwardSlashesOnly) {
  if (kBackslashSuite.empty()) GTEST_SKIP() << "a backslash separates directories on Windows";
  const std::string tool =
      (fs::path(kStandInTool).parent_path() / "back\\slash" / "kiv_stand_in").string();
  std::string forward = tool;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  // If a file existed under the converted spelling, a suite that started the tool by that path
  // would pass as well and the test would show nothing.
  ASSERT_FALSE(fs::exists(forward));

  const SuiteRun run = run_build(kBackslashSuite, "correct", {"--exact", std::string(kEmpty)});
  EXPECT_EQ(run.status, 0) << run.report;
  const std::vector<InvocationRecord> seen = records();
  ASSERT_EQ(seen.size(), 1u);
  const std::string settings = read_file(seen.front().tree / ".claude" / "settings.json");
  EXPECT_EQ(settings,
            R"({"env":{"KIV":")" + forward + R"(","LIVE":")" + forward + R"( live"},"hooks":{}})");
  // One character replaces another, so the length is the same for either spelling of the path.
  EXPECT_EQ(settings.size(), 44 + 2 * tool.size());
}

// ---------------------------------------------------------------------------------------------
// The whole suite: parallel and one-thread runs agree; listing; filters.

struct Outcomes {
  int status = -1;
  std::map<std::string, std::string> results;  // name -> "ok" or the failure message
};

// Reduces a report to its status and one entry for each scenario, which drops the order of the
// lines, so that a parallel run can be compared with a serial one.
Outcomes outcomes_of(const SuiteRun& run) {
  Outcomes outcomes{run.status, {}};
  std::istringstream lines(run.report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("test ")) continue;
    const std::size_t dots = line.find(" ... ");
    // A line that starts with "test " but has no " ... " reports no scenario and is passed over.
    if (dots == std::string::npos) continue;
    // Both "test " and " ... " are five characters long. In "test a ... ok" the dots are found at
    // 6, so the name is the one character from 5 and the result starts at 11.
    const std::string name = line.substr(5, dots - 5);
    const std::string result = line.substr(dots + 5);
    if (result == "ok") outcomes.results[name] = "ok";
    // A failed scenario whose message cannot be found is recorded as "?", so it still counts among
    // the results and cannot be mistaken for a pass.
    if (result == "FAILED")
      outcomes.results[name] = failure_message(run.report, name).value_or("?");
  }
  return outcomes;
}

// The agent of each tool run, in the order of the runs.
std::vector<std::string> agents_in_order(const std::vector<InvocationRecord>& seen) {
  std::vector<std::string> agents;
  for (const InvocationRecord& record : seen) {
    // A scenario makes one perch in its home, so the directory under .qel/kivery names the agent.
    // Plain files there, such as .session-cache, are skipped.
    for (const auto& entry : fs::directory_iterator(record.tree / ".qel" / "kivery")) {
      if (!entry.is_directory()) continue;
      const std::string agent = entry.path().filename().string();
      // Only a repeat of the last agent is dropped. The chain scenario's three runs thus count
      // once, while runs of two scenarios that interleave as a, b, a stay three entries and break
      // the expected order.
      if (agents.empty() || agents.back() != agent) agents.push_back(agent);
    }
  }
  return agents;
}

class ParallelAndSerial : public HookChainSuite,
                          public ::testing::WithParamInterface<std::string_view> {};

TEST_P(ParallelAndSerial, GiveTheSameResults) {
  const Outcomes parallel = outcomes_of(run_suite(GetParam(), {}));
  // Clears the parallel run's records, so the order checked at the end comes from the serial run
  // alone.
  fs::remove_all(record_dir());
  const Outcomes serial = outcomes_of(run_suite(GetParam(), {"--test-threads", "1"}));
  EXPECT_EQ(parallel.status, serial.status);
  // Failure messages are compared too, so they must not contain anything that differs from run to
  // run, such as the sandbox's path.
  EXPECT_EQ(parallel.results, serial.results);
  // Two empty maps would be equal as well; the count makes sure that both reports were really
  // parsed.
  EXPECT_EQ(parallel.results.size(), 7u);
  expect_no_sandbox_left();
  if (GetParam() == "correct") {
    EXPECT_EQ(serial.status, 0);
    // One after another in registry order, by the agents the tool saw.
    EXPECT_EQ(agents_in_order(records()),
              (std::vector<std::string>{"chain-agent", "idle-agent", "msg-agent", "empty-agent",
                                        "idle-drain-agent", "idle-set-agent", "cache-agent"}));
  }
}

// The modes cover runs where all scenarios pass and runs where several fail at different checks,
// so the messages are compared under both conditions.
INSTANTIATE_TEST_SUITE_P(Modes, ParallelAndSerial,
                         ::testing::Values("correct", "check_exit_1", "idle_skips_idle_ready",
                                           "check_output_no_body", "long_stderr"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(HookChainSuite, ListPrintsTheSevenNamesInRegistryOrder) {
  const SuiteRun run = run_suite("correct", {"--list"});
  std::string expected;
  for (std::string_view name : kRegistryOrder) expected += fmt::format("{}: test\n", name);
  // The blank line and the count follow the seven names. The whole report is compared, so any
  // further output fails the test.
  expected += "\n7 tests, 0 benchmarks\n";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.report, expected);
  EXPECT_TRUE(records().empty());
}

// The line of "IT(name)" in the suite's source, by a plain search of the file.
std::uint32_t definition_line(std::string_view name) {
  std::ifstream in{std::string(kSuiteSource)};
  const std::string wanted = fmt::format("IT({})", name);
  std::uint32_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before the comparison, so the first line is 1 and 0 remains free to mean that the
    // name, or the file, was not found.
    ++number;
    if (line.starts_with(wanted)) return number;
  }
  return 0;
}

TEST_F(HookChainSuite, JsonListingGivesEachScenarioItsTruePosition) {
  const SuiteRun run =
      run_suite("correct", {"--list", "--format", "json", "-Z", "unstable-options"});
  ASSERT_EQ(run.status, 0) << run.report << run.errors;
  std::vector<std::string> names;
  std::istringstream lines(run.report);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    // The listing holds one JSON object on each line. Events of another kind, or objects without
    // an "event" key, are skipped.
    if (event.value("event", "") != "discovered") continue;
    const std::string name = event.at("name");
    names.push_back(name);
    SCOPED_TRACE(name);
    const std::uint32_t line_number = definition_line(name);
    // Checked on its own, so that a scenario missing from the source is told apart from one with a
    // wrong position.
    EXPECT_NE(line_number, 0u);
    EXPECT_EQ(event.at("source_path"), "tests/hook_chain.cpp");
    EXPECT_EQ(event.at("start_line"), line_number);
    EXPECT_EQ(event.at("end_line"), line_number);
    // Columns count from 1 and the end is one past the last character. After the three characters
    // "IT(" the name starts at 4; hook_idle_sets_idle_ready has 25 characters and so ends at 29.
    EXPECT_EQ(event.at("start_col"), 4);
    EXPECT_EQ(event.at("end_col"), 4 + name.size());
    EXPECT_EQ(event.at("ignore"), false);
  }
  EXPECT_EQ(names, std::vector<std::string>(kRegistryOrder.begin(), kRegistryOrder.end()));
}

// A filter as given on the command line and the names it must select; a set, because the order of
// the runs plays no part.
struct FilterCase {
  std::string_view filter;
  std::set<std::string> runs;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.filter; }

class Filters : public HookChainSuite, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, SelectScenariosBySubstring) {
  // Passed without --exact, so the filter matches anywhere in a name.
  const Outcomes outcomes = outcomes_of(run_suite("correct", {std::string(GetParam().filter)}));
  std::set<std::string> ran;
  for (const auto& [name, result] : outcomes.results) {
    ran.insert(name);
    EXPECT_EQ(result, "ok") << name;
  }
  EXPECT_EQ(ran, GetParam().runs);
  EXPECT_EQ(outcomes.status, 0);
}

// "hook_check" leaves out full_hook_chain_deliver_check_idle, where "hook_" is followed by
// "chain". "idle" takes that one in through its last word, and hook_check_clears_idle_ready too,
// although it tests the other hook.
INSTANTIATE_TEST_SUITE_P(Names, Filters,
                         ::testing::Values(FilterCase{"hook_check",
                                                      {std::string(kClears), std::string(kDrains),
                                                       std::string(kEmpty)}},
                                           FilterCase{"idle",
                                                      {std::string(kChain), std::string(kClears),
                                                       std::string(kLeaves), std::string(kSets)}}),
                         [](const auto& info) { return std::string(info.param.filter); });

}  // namespace
