// The user hears about a hook's failure through the host's systemMessage, once per session and
// problem, through the built kiv.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ProgramRun;

class ToldOnceCliTest : public testing::CliFixture {
 protected:
  fs::path spool() const { return perch("alice") / "spool.db"; }
  // What the user was told by that run: its systemMessage, "" when there was none. A hook
  // always exits 0 and says its problem on standard error too.
  static std::string told(const ProgramRun& run) {
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(testing::lines_of(run.err).size(), 1u) << run.err;
    if (run.out.empty()) return "";
    const Json json = Json::parse(run.out);
    EXPECT_FALSE(json.contains("hookSpecificOutput")) << "nothing handed over: " << run.out;
    return json.value("systemMessage", "");
  }
  void SetUp() override { ASSERT_EQ(kiv({"register", "alice", "--session", "s1"}).code, 0); }
};

TEST_F(ToldOnceCliTest, AFailingHookTellsTheUserOncePerSession) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>(const fs::path& spool)> make_problem;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a damaged spool",
       [](const fs::path& spool) {
         testing::write_bytes(spool, std::string(4096, 'x'));
         return std::shared_ptr<void>();
       },
       "file is not a database"},
      {"a spool another process keeps locked",
       [](const fs::path& spool) {
         auto db = std::make_shared<SQLite::Database>(spool, SQLite::OPEN_READWRITE, 0);
         db->exec("BEGIN EXCLUSIVE");
         return std::shared_ptr<void>(db);
       },
       "stay pending: its spool is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(kiv({"register", "alice", "--session", "s1"}).code, 0);
    ASSERT_EQ(kiv({"deliver", "alice", "bob"}, "waiting").code, 0);
    auto problem = c.make_problem(spool());

    const std::string first = told(hook("hook-check", "s1", "PostToolUse"));
    EXPECT_NE(first.find(c.problem), std::string::npos) << first;
    EXPECT_EQ(first.rfind("kiv: ", 0), 0u) << first;
    EXPECT_EQ(first.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(told(hook("hook-check", "s1", "PostToolUse")), "")
        << "told again on the next tool call";
    EXPECT_EQ(told(hook("hook-check", "s1", "UserPromptSubmit")), "");

    // A session of its own is told again.
    ASSERT_EQ(kiv({"register", "alice", "--session", "s2"}).code, 0);
    EXPECT_EQ(told(hook("hook-check", "s2", "PostToolUse")), first);
    problem.reset();  // Windows removes no file that is open
    fs::remove(spool());
  }
}

// Without a data home of its own kiv has nowhere to remember what it told; it then tells when a
// session or a prompt starts, never on a tool call, and never on Stop.
TEST_F(ToldOnceCliTest, ARefusedHomeIsToldAtEachPromptButNotOnToolCalls) {
#ifdef _WIN32
  GTEST_SKIP() << "another user's directory needs chown";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory another user's needs root";
  ASSERT_EQ(::chown(data_home().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  const std::string prompt = told(hook("hook-check", "s1", "UserPromptSubmit"));
  EXPECT_NE(prompt.find("belongs to another user"), std::string::npos) << prompt;
  EXPECT_EQ(told(hook("hook-check", "s1", "UserPromptSubmit")), prompt);
  EXPECT_EQ(told(hook("hook-check", "s1", "PostToolUse")), "");
  EXPECT_EQ(told(hook("hook-idle", "s1", "Stop")), "");
  ASSERT_EQ(::chown(data_home().c_str(), 0, static_cast<gid_t>(-1)), 0);
#endif
}

}  // namespace
}  // namespace kiv
