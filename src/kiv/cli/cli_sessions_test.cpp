// Who owns a session and who holds it, through the built kiv: the process recorded behind the
// host's shell, and one agent per session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/current_process.h"
#include "testkit/platform/process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ProgramRun;

class SessionsCliTest : public testing::CliFixture {
 protected:
  Json info(const std::string& agent) const {
    return Json::parse(testing::read_bytes(kivery() / agent / "info.json"));
  }
  // The `alive` of that agent in the lines `list --json` printed.
  static std::optional<bool> alive_in(const std::string& list_output, const std::string& agent) {
    std::istringstream lines(list_output);
    for (std::string line; std::getline(lines, line);) {
      const Json row = Json::parse(line, nullptr, false);
      if (row.is_object() && row.value("name", "") == agent) return row.at("alive").get<bool>();
    }
    return std::nullopt;
  }

  // The kivery and every info.json as an hour ago, so that a lookup may remember what it saw.
  bool age_perches() const {
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    fs::last_write_time(kivery(), then, ec);
    for (const auto& entry : fs::directory_iterator(kivery())) {
      if (fs::exists(entry.path() / "info.json"))
        fs::last_write_time(entry.path() / "info.json", then, ec);
      if (ec) return false;
    }
    return !ec;
  }
  // The sessions hook-check remembers as nobody's.
  bool remembered_as_nobodys(const std::string& session) const {
    const fs::path record = kivery() / ".lookup" / "nobody";
    if (!fs::exists(record)) return false;
    const auto lines = testing::lines_of(testing::read_bytes(record));
    return std::find(lines.begin(), lines.end(), session) != lines.end();
  }
};

// The host runs every hook command through a shell that is gone a moment later. Here a shell
// the test starts plays the host: it runs kiv through the wrapper, lists while it still runs
// (so the list is its child, and sees it alive), then waits on its standard input; closing
// that ends it.
TEST_F(SessionsCliTest, TheOwnerRecordedIsTheHostBehindTheShellThatRanKiv) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX shells; the Windows walk is covered by SessionOwnerTest";
#else
  const std::string kiv_path = KIV_EXECUTABLE;
  ASSERT_EQ(kiv_path.find_first_of("'\" \\$"), std::string::npos) << "quoted as-is below";
  testing::write_bytes(home() / "payload.json", "{\"session_id\":\"s-start\"}");
  const std::string reg = kiv_path + " register agent --session s-reg";
  const std::string start = kiv_path + " hook-start < " + (home() / "payload.json").string();
  struct Case {
    const char* what;
    std::string wrapper;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases = {
      {"sh, exec form", "/bin/sh -c 'exec " + reg + "'", {}},
      {"sh, non-exec form", "/bin/sh -c '" + reg + "; true'", {}},
      {"bash, exec form", "bash -c 'exec " + reg + "'", {}},
      {"bash, non-exec form", "bash -c '" + reg + "; true'", {}},
      {"sh running bash", "/bin/sh -c \"bash -c '" + reg + "; true'; true\"", {}},
      {"hook-start, non-exec form", "/bin/sh -c '" + start + "; true'", {{"KIV_AGENT", "agent"}}},
      // Hook commands as users write them, under dash, which runs the last command as a child.
      {"dash, env", "/bin/dash -c 'env K=V " + reg + "'", {}},
      {"dash, cd first", "/bin/dash -c 'cd / && " + reg + "'", {}},
      {"dash, timeout", "/bin/dash -c 'timeout 60 " + reg + "'", {}},
      {"dash, nice", "/bin/dash -c 'nice " + reg + "'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host_env = env();
    host_env.insert(host_env.end(), c.env.begin(), c.env.end());
    const std::string script = c.wrapper + "; " + kiv_path + " list --json; exec cat";
    testkit::Child host =
        testkit::Child::spawn(testkit::Command{"/bin/sh", {"-c", script}, host_env, std::nullopt});
    const os::Pid host_pid = host.id();
    const testkit::ChildOutput output = host.drain();  // closes its input: the host ends
    ASSERT_EQ(host.wait(), 0) << output.err;
    EXPECT_EQ(alive_in(output.out, "agent"), true) << output.out << output.err;
    EXPECT_EQ(info("agent")["pid"], host_pid);
    EXPECT_TRUE(info("agent").contains("pid_start"));
    const ProgramRun after = kiv({"list", "--json"});
    EXPECT_EQ(alive_in(after.out, "agent"), false) << after.out << after.err;
  }
#endif
}

TEST_F(SessionsCliTest, AReusedPidIsNotAliveButAnInfoWithoutStartTimeIsJudgedByPid) {
  const auto self = os::process_facts(os::current_pid());
  ASSERT_TRUE(self);
  const std::string pid = std::to_string(testkit::current_process_id());
  lay_perch("old-agent", "s1", 0);
  lay_perch("same-agent", "s2", 0);
  lay_perch("suite-agent", "s3", 0);
  const auto write_info = [&](const std::string& agent, const std::string& extra) {
    testing::write_bytes(
        kivery() / agent / "info.json",
        fmt::format("{{\"kiv_id\":\"{}\",\"started\":\"12:00:00 PDT\",\"mode\":\"listen\","
                    "\"pid\":{},\"session_id\":\"s\",\"state\":\"listener\"{}}}",
                    agent, pid, extra));
  };
  write_info("old-agent", fmt::format(",\"pid_start\":{}", self->start_time - 1));
  write_info("same-agent", fmt::format(",\"pid_start\":{}", self->start_time));
  write_info("suite-agent", "");
  const ProgramRun run = kiv({"list", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(alive_in(run.out, "old-agent"), false) << "the pid now names a newer process";
  EXPECT_EQ(alive_in(run.out, "same-agent"), true);
  EXPECT_EQ(alive_in(run.out, "suite-agent"), true);
}

// A session has one agent: registering it for another agent moves it, with a notice naming
// both, and what waited for the first agent stays waiting for it.
TEST_F(SessionsCliTest, RegisteringAHeldSessionMovesItToTheNewAgent) {
  ASSERT_EQ(kiv({"register", "first", "--session", "s"}).code, 0);
  ASSERT_EQ(kiv({"deliver", "first", "friend"}, "for first").code, 0);
  const ProgramRun moved = kiv({"register", "second", "--session", "s"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.err, "kiv: session s moves from agent first to agent second\n");
  EXPECT_EQ(info("first")["session_id"], "");
  EXPECT_EQ(info("second")["session_id"], "s");

  ASSERT_EQ(kiv({"deliver", "second", "friend"}, "for second").code, 0);
  const ProgramRun check = hook_check("s");
  EXPECT_NE(check.out.find("for second"), std::string::npos) << check.out << check.err;
  EXPECT_EQ(check.out.find("for first"), std::string::npos) << "one agent's messages only";
  const ProgramRun polled = kiv({"poll", "first"});
  EXPECT_NE(polled.out.find("for first"), std::string::npos) << "kept for its agent";

  // The agent moves on to a new session: the old one is nobody's, and the notice says so.
  const ProgramRun again = kiv({"register", "second", "--session", "s-next"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "kiv: agent second leaves its session s\n");
  EXPECT_EQ(hook_check("s").out, "");
  EXPECT_EQ(kiv({"register", "second", "--session", "s-next"}).err, "") << "nothing moved";
}

TEST_F(SessionsCliTest, HookStartTakesTheSessionWithOneLine) {
  ASSERT_EQ(kiv({"register", "holder", "--session", "s-start"}).code, 0);
  const ProgramRun run =
      kiv({"hook-start"}, "{\"session_id\":\"s-start\"}", {{"KIV_AGENT", "newcomer"}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "kiv: session s-start moves from agent holder to agent newcomer\n");
  EXPECT_EQ(info("holder")["session_id"], "");
  EXPECT_EQ(info("newcomer")["session_id"], "s-start");
  // Every session start registers again; the agent's own move is the normal flow, said by none.
  const ProgramRun next =
      kiv({"hook-start"}, "{\"session_id\":\"s-other\"}", {{"KIV_AGENT", "newcomer"}});
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(info("newcomer")["session_id"], "s-other");
}

// hook-check remembers a session no agent holds; registering it there must be seen at once.
TEST_F(SessionsCliTest, ASessionRememberedAsNobodysIsFoundOnceRegistered) {
  ASSERT_EQ(kiv({"register", "other", "--session", "s-other"}).code, 0);
  std::error_code ec;
  fs::last_write_time(kivery(), fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
  if (ec) GTEST_SKIP() << "a directory's time cannot be set here: " << ec.message();
  EXPECT_EQ(hook_check("s-late").out, "");
  EXPECT_TRUE(path_exists(kivery() / ".lookup" / "nobody")) << "remembered";
  ASSERT_EQ(kiv({"register", "other", "--session", "s-late"}).code, 0);
  ASSERT_EQ(kiv({"deliver", "other", "friend"}, "arrived").code, 0);
  EXPECT_NE(hook_check("s-late").out.find("arrived"), std::string::npos);
}

// What an interrupted registration leaves, a perch without info.json, or a perch whose
// info.json is being written must not keep hooks from remembering a session that no agent
// holds; and once that info.json names the session, the next hook finds it.
TEST_F(SessionsCliTest, APerchWithoutAReadableInfoJsonIsWatchedByTheMemoryOfNobodysSessions) {
  struct Case {
    const char* what = "";
    std::optional<std::string> info;  // what the perch holds as info.json, if anything
  };
  const Case cases[] = {
      {"a registration cut short before its info.json", std::nullopt},
      {"an info.json cut short", "{\"kiv_id\":\"half-made\",\"sess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home() / ".qel");
    ASSERT_EQ(kiv({"register", "held", "--session", "s-held"}).code, 0);
    ASSERT_EQ(kiv({"register", "half-made", "--session", "s-cut"}).code, 0);
    const fs::path info_file = kivery() / "half-made" / "info.json";
    fs::remove(info_file);
    if (c.info) testing::write_bytes(info_file, *c.info);
    if (!age_perches()) GTEST_SKIP() << "file times cannot be set here";

    EXPECT_EQ(hook_check("s-none").out, "");
    EXPECT_TRUE(remembered_as_nobodys("s-none"));
    testing::write_bytes(info_file, "{\"kiv_id\":\"half-made\",\"session_id\":\"s-none\"}");
    ASSERT_EQ(kiv({"deliver", "half-made", "friend"}, "found at once").code, 0);
    EXPECT_NE(hook_check("s-none").out.find("found at once"), std::string::npos);
  }
}

// A kivery of many agents has a cache too big to read whole on every hook: it is searched by
// position. Whatever that cache holds, the message goes to the agent whose perch names the
// session, never to the one a cache entry names, and a cache kiv cannot use is written anew.
TEST_F(SessionsCliTest, ABigSessionCacheGivesWayToThePerchesWhateverItHolds) {
  // Sorted as kiv writes it, the held sessions' entries among many of agents long gone.
  const auto big_cache = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::map<std::string, std::string> all(entries.begin(), entries.end());
    for (int i = 0; i < 3000; ++i) all.emplace(fmt::format("s-gone-{:05}", i), "gone-agent");
    return Json(all).dump();
  };
  const std::string kiv_form = big_cache({{"s-holder", "holder"}, {"s-other", "other"}});
  struct Case {
    const char* what = "";
    std::string cache;
    bool kept = false;  // a hit: the file stays as it was
  };
  const Case cases[] = {
      {"kiv's form, holding the entry", kiv_form, true},
      {"a stale entry naming an agent whose perch names another session",
       big_cache({{"s-holder", "other"}, {"s-other", "other"}})},
      {"no entry for the session", big_cache({{"s-other", "other"}})},
      {"cut short half-way", kiv_form.substr(0, kiv_form.size() / 2)},
      {"without its closing brace", kiv_form.substr(0, kiv_form.size() - 1)},
      {"another writer's layout", Json::parse(kiv_form).dump(1)},
      {"an entry naming an agent that is no name", big_cache({{"s-holder", "../other"}})},
      {"bytes past the form", kiv_form + "\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home() / ".qel");
    ASSERT_EQ(kiv({"register", "holder", "--session", "s-holder"}).code, 0);
    ASSERT_EQ(kiv({"register", "other", "--session", "s-other"}).code, 0);
    ASSERT_EQ(kiv({"deliver", "holder", "friend"}, "for the holder").code, 0);
    ASSERT_EQ(kiv({"deliver", "other", "friend"}, "for the other").code, 0);
    testing::write_bytes(kivery() / ".session-cache", c.cache);

    const std::string out = hook_check("s-holder").out;
    EXPECT_NE(out.find("for the holder"), std::string::npos) << out;
    EXPECT_EQ(out.find("for the other"), std::string::npos) << out;
    const std::string after = testing::read_bytes(kivery() / ".session-cache");
    if (c.kept) {
      EXPECT_EQ(after, c.cache);
    } else {
      const Json cache = Json::parse(after, nullptr, false);
      ASSERT_TRUE(cache.is_object());
      EXPECT_EQ(cache.value("s-holder", ""), "holder");
    }
    EXPECT_NE(hook_check("s-other").out.find("for the other"), std::string::npos);
  }
}

// A session that no agent holds is answered by the memory of such sessions, not by reading a
// big cache whole; the cache says nothing about it either way.
TEST_F(SessionsCliTest, ASessionNoAgentHoldsIsNobodysBesideABigCache) {
  ASSERT_EQ(kiv({"register", "holder", "--session", "s-holder"}).code, 0);
  ASSERT_EQ(kiv({"deliver", "holder", "friend"}, "for the holder").code, 0);
  std::map<std::string, std::string> entries{{"s-stranger", "holder"}};  // stale: ignored
  for (int i = 0; i < 3000; ++i) entries.emplace(fmt::format("s-gone-{:05}", i), "gone-agent");
  testing::write_bytes(kivery() / ".session-cache", Json(entries).dump());
  if (!age_perches()) GTEST_SKIP() << "file times cannot be set here";
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(hook_check("s-stranger").out, "") << run;
    EXPECT_TRUE(remembered_as_nobodys("s-stranger")) << run;
  }
  EXPECT_NE(hook_check("s-holder").out.find("for the holder"), std::string::npos);
}

}  // namespace
}  // namespace kiv
