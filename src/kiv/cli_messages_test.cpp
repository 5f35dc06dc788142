// Runs the built kiv for what happens to messages outside a clean sandbox: names that read as
// options, events that cannot carry context, oversized messages, busy spools, retention and
// control bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/files.h"
#include "kiv/test_support.h"
#include "testkit/platform/current_process.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own temporary home and runs kiv as a separate process whose environment
// points there. A test lays a perch, queues messages through deliver, straight into spool.db or as
// inbox files, and then runs hook-check, which finds the perch by session id and prints the
// messages as JSON context. The checks read that context, the row counts in the spool, the marker
// files and stderr. State stays on disk between the runs of a test, so later steps depend on
// earlier ones, including on row ids counting up from 1.
class CliMessagesTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path kivery() const { return home() / ".qel" / "kivery"; }
  fs::path lay_perch(const std::string& agent, const std::string& session) {
    // The perch carries the test's own process id, which belongs to a live process for as long as
    // the test runs.
    return testing::lay_perch(kivery(), agent, session,
                              static_cast<std::int64_t>(testkit::current_process_id()));
  }
  Env env(Env extra = {}) const {
    // The KIV_ names are set blank so that values from the shell running the tests do not steer
    // kiv.
    Env all{{"HOME", home().string()},
            {"USERPROFILE", home().string()},
            {"QEL_HOME", (home() / ".qel").string()},
            {"KIV_SESSION_ID", ""},
            {"KIV_AGENT", ""},
            {"KIV_RETENTION_DAYS", ""}};
    // Overrides follow the defaults, so a name such as KIV_AGENT can occur twice. The tests that
    // pass one count on the later entry winning.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  ProgramRun kiv(const std::vector<std::string>& args, std::string_view input = {},
                 Env extra = {}) const {
    return testing::run_program(KIV_EXECUTABLE, args, env(std::move(extra)), input);
  }
  ProgramRun hook_check(const std::string& session, const std::string& event = {},
                        Env extra = {}) const {
    // The session and event go into the JSON as they are, so they must already be valid inside a
    // JSON string. With no event the key is left out altogether.
    const std::string payload =
        event.empty()
            ? fmt::format("{{\"session_id\":\"{}\"}}", session)
            : fmt::format("{{\"session_id\":\"{}\",\"hook_event_name\":\"{}\"}}", session, event);
    return kiv({"hook-check"}, payload, std::move(extra));
  }
  // The additionalContext of a hook's output, or "" when it printed nothing.
  static std::string context_of(const ProgramRun& run, const std::string& event = "PostToolUse") {
    if (run.out.empty()) return {};
    // Parsing throws on malformed JSON or invalid UTF-8, which fails the calling test.
    const Json json = Json::parse(run.out);
    EXPECT_EQ(json.at("hookSpecificOutput").at("hookEventName"), event);
    return json.at("hookSpecificOutput").at("additionalContext").get<std::string>();
  }
  static bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  }

  testkit::TempDir home_ = testkit::TempDir::create();
};

// --- names ---

TEST_F(CliMessagesTest, NamesThatWouldReadAsOptionsAreRefusedEverywhere) {
  // bob exists, so the case with a bad sender cannot fail on its recipient instead.
  lay_perch("bob", "s-bob");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
  };
  // The "--" ends the options, so -x reaches kiv as a name and must be refused by the name check.
  const Case cases[] = {
      {"register", {"register", "--session", "s", "--", "-x"}, {}},
      {"deliver's recipient", {"deliver", "--", "-x", "bob"}, {}},
      {"deliver's sender", {"deliver", "bob", "--", "-x"}, {}},
      {"poll", {"poll", "--", "-x"}, {}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args, "hi", c.env);
    EXPECT_EQ(run.code, 1) << c.what;
    EXPECT_TRUE(has(run.err, "invalid")) << c.what << ": " << run.err;
    EXPECT_TRUE(has(run.err, "'-x'")) << c.what << ": " << run.err;
  }
  // hook-start refuses the name on stderr but still exits with 0, unlike the commands above.
  const ProgramRun start = kiv({"hook-start"}, "{\"session_id\":\"s\"}", {{"KIV_AGENT", "-x"}});
  EXPECT_EQ(start.code, 0);
  EXPECT_TRUE(has(start.err, "invalid agent (KIV_AGENT) name")) << start.err;
  EXPECT_FALSE(path_exists(kivery() / "-x"));
  // The refused deliver to bob must stop before it creates his spool.
  EXPECT_FALSE(path_exists(kivery() / "bob" / "spool.db"));
}

TEST_F(CliMessagesTest, InboxFileWithoutAReplyLineGetsNoReplyHint) {
  const auto perch = lay_perch("unknown", "s1");  // "unknown" is a name like any other
  // The file lacks the __REPLY_TO__: first line that names a sender, so its whole text is the
  // body.
  testing::write_inbox_file(perch, "1700000000000000000", "no reply line here");
  const std::string context = context_of(hook_check("s1"));
  EXPECT_TRUE(has(context, ">no reply line here</message>")) << context;
  EXPECT_FALSE(has(context, "from=")) << context;
  EXPECT_FALSE(has(context, "kiv deliver")) << context;
}

// --- events ---

TEST_F(CliMessagesTest, EventsThatCannotCarryContextLeaveEverythingPending) {
  const auto perch = lay_perch("agent", "s1");
  testing::seed_spool(perch / "spool.db", "friend", "from the spool", 0, 0);
  testing::write_bytes(perch / ".has-messages", "");
  testing::write_inbox_file(perch, "1700000000000000000", "__REPLY_TO__:friend\nfrom the inbox");
  // The last name differs from PostToolUse in case alone, so event names must match exactly.
  for (const char* event : {"PreToolUse", "Stop", "Notification", "SubagentStop", "posttooluse"}) {
    // Laid again on each pass, since the hook-check below removes it even when it hands over
    // nothing.
    testing::write_bytes(perch / ".idle-ready", "");
    const ProgramRun run = hook_check("s1", event);
    EXPECT_EQ(run.code, 0) << event;
    EXPECT_EQ(run.out, "") << event;
    EXPECT_TRUE(has(run.err, event)) << event << ": " << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_FALSE(path_exists(perch / ".idle-ready")) << event << ": the agent is busy";
    // The row, the marker and the inbox file must all survive, or a message would be lost with no
    // context to carry it.
    EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 1) << event;
    EXPECT_TRUE(path_exists(perch / ".has-messages")) << event;
    EXPECT_EQ(testing::read_bytes(perch / "inbox" / "1700000000000000000-99999.msg"),
              "__REPLY_TO__:friend\nfrom the inbox");
  }
  for (const char* event : {"UserPromptSubmit", "PostToolUse"}) {
    testing::seed_spool(perch / "spool.db", "friend", fmt::format("for {}", event), 0, 0);
    // The first pass also picks up the messages left pending above, so the check looks for the new
    // body among others.
    const std::string context = context_of(hook_check("s1", event), event);
    EXPECT_TRUE(has(context, fmt::format(">for {}</message>", event))) << context;
  }
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 0);
}

TEST_F(CliMessagesTest, PreToolUseWithNothingWaitingSaysNothing) {
  lay_perch("agent", "s1");
  const ProgramRun run = hook_check("s1", "PreToolUse");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  // The notice about an unsuitable event is for when messages are waiting; with an empty perch,
  // stderr stays empty too.
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace kiv
