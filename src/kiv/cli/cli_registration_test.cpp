// One name, one live session, through the built kiv: which name a starting session gets when
// its KIV_AGENT is already taken, and that registrations wait for one another.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// No process has this id (Linux caps ids far below it; Windows ids are multiples of four).
constexpr std::int64_t kEndedPid = 2147483646;

class RegistrationCliTest : public testing::CliFixture {
 protected:
  ProgramRun hook_start(const std::string& agent, const std::string& session) const {
    return hook("hook-start", session, {}, {{"KIV_AGENT", agent}});
  }
  std::string session_of(const std::string& agent) const {
    return Json::parse(testing::read_bytes(kivery() / agent / "info.json"))
        .at("session_id")
        .get<std::string>();
  }
  // As hook-start records the host a session runs in.
  void record_host(const std::string& agent, const std::string& host) const {
    const fs::path file = kivery() / agent / "info.json";
    Json info = Json::parse(testing::read_bytes(file));
    info["host"] = host;
    testing::write_bytes(file, info.dump());
  }
  // A process that runs until the test ends: another host's session. kiv's hook-check waits for
  // its payload on standard input, which the test keeps open.
  std::int64_t live_other_process() {
    auto& child = others_.emplace_back(testkit::Child::spawn(
        testkit::Command{KIV_EXECUTABLE, {"hook-check"}, env(), std::nullopt}));
    return child.id();
  }
  void TearDown() override {
    for (auto& child : others_) {
      child.drain();
      child.wait();
    }
  }

  std::vector<testkit::Child> others_;
};

struct HolderCase {
  const char* what;
  enum Holder { kLiveElsewhere, kEnded, kThisProcess } holder;
  const char* held_session;  // alice's session before
  const char* held_host;     // the host recorded with it; "" when registered by hand
  const char* expected_name;
};

// A starting session asks for "alice", whom another session may hold already. The holder keeps
// the name only while its host session runs in another process; the newcomer then gets alice-2.
TEST_F(RegistrationCliTest, AStartingSessionGetsTheNameUnlessALiveSessionElsewhereHoldsIt) {
  const std::vector<HolderCase> cases = {
      {"held by a running session of another host", HolderCase::kLiveElsewhere, "s-held", "claude",
       "alice-2"},
      {"held by a session that ended", HolderCase::kEnded, "s-held", "claude", "alice"},
      // The host recorded is kiv's parent: this test. A cleared or resumed session of the same
      // host takes its name along.
      {"held by an earlier session of the same host", HolderCase::kThisProcess, "s-held", "claude",
       "alice"},
      {"held by this very session (resumed)", HolderCase::kLiveElsewhere, "s-new", "claude",
       "alice"},
      // `kiv register alice` from a shell that is still open: the name waits for its session.
      {"registered by hand ahead of its session", HolderCase::kLiveElsewhere, "s-held", "",
       "alice"},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kivery());
    const std::int64_t pid = c.holder == HolderCase::kLiveElsewhere ? live_other_process()
                             : c.holder == HolderCase::kEnded
                                 ? kEndedPid
                                 : std::int64_t{testkit::current_process_id()};
    testing::lay_perch(kivery(), "alice", c.held_session, pid);
    if (*c.held_host != '\0') record_host("alice", c.held_host);
    ASSERT_EQ(kiv({"deliver", "alice", "bob"}, "for the holder").code, 0);

    const ProgramRun run = hook_start("alice", "s-new");
    ASSERT_EQ(run.code, 0) << run.err;
    const Json output = Json::parse(run.out);
    const std::string greeting = output["hookSpecificOutput"]["additionalContext"];
    const std::string name = c.expected_name;
    EXPECT_EQ(session_of(name), "s-new");
    EXPECT_NE(greeting.find(fmt::format("You are the kiv agent \"{}\"", name)), std::string::npos)
        << greeting;
    EXPECT_NE(greeting.find("deliver <to> " + name), std::string::npos) << greeting;
    if (name == "alice") {
      EXPECT_FALSE(output.contains("systemMessage")) << run.out;
      continue;
    }
    EXPECT_EQ(session_of("alice"), c.held_session) << "the live holder keeps its name";
    EXPECT_NE(greeting.find("\"alice\" belongs to another session"), std::string::npos) << greeting;
    ASSERT_TRUE(output.contains("systemMessage")) << run.out;
    const std::string told = output["systemMessage"];
    EXPECT_NE(told.find("alice-2"), std::string::npos) << told;
    EXPECT_EQ(told.find('\n'), std::string::npos) << "one line";
    EXPECT_NE(run.err.find("alice-2"), std::string::npos) << run.err;
    // The holder's message waits for the holder, not for the newcomer.
    const ProgramRun check = kiv({"hook-check"}, "{\"session_id\":\"s-new\"}");
    EXPECT_EQ(check.out.find("for the holder"), std::string::npos) << check.out;
    const ProgramRun holder =
        kiv({"hook-check"}, fmt::format("{{\"session_id\":\"{}\"}}", c.held_session));
    EXPECT_NE(holder.out.find("for the holder"), std::string::npos) << holder.out << holder.err;
  }
}

TEST_F(RegistrationCliTest, NumberedNamesSkipLiveHoldersAndStayWithTheirSession) {
  const auto held_by_a_host = [&](const std::string& name, const std::string& session,
                                  std::int64_t pid) {
    testing::lay_perch(kivery(), name, session, pid);
    record_host(name, "claude");
  };
  held_by_a_host("alice", "s-first", live_other_process());
  held_by_a_host("alice-2", "s-second", live_other_process());
  ASSERT_EQ(hook_start("alice", "s-third").code, 0);
  EXPECT_EQ(session_of("alice-3"), "s-third");
  EXPECT_EQ(session_of("alice-2"), "s-second");

  // alice's session ends; the third session, resumed, stays alice-3, where its peers know it.
  held_by_a_host("alice", "s-first", kEndedPid);
  const ProgramRun resumed = hook_start("alice", "s-third");
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("You are the kiv agent \\\"alice-3\\\""), std::string::npos)
      << resumed.out;
  EXPECT_EQ(session_of("alice-3"), "s-third");
  EXPECT_EQ(session_of("alice"), "s-first");
}

// Registrations read and rewrite other agents' info.json: one that did so from a copy another
// had just changed would erase that change. While the test holds the registration lock, none
// may change anything; a hook gives up at once, a command after its wait.
TEST_F(RegistrationCliTest, RegistrationsWaitForTheRegistrationLock) {
  ASSERT_EQ(kiv({"register", "bob", "--session", "s-bob"}).code, 0);
  const std::string before = testing::read_bytes(kivery() / "bob" / "info.json");
  auto lock = os::FileLock::acquire(kivery() / ".registration-lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);

  const ProgramRun started = hook_start("alice", "s-bob");
  EXPECT_EQ(started.code, 0) << "a hook never fails the host's turn";
  EXPECT_EQ(started.out.find("You are the kiv agent"), std::string::npos) << started.out;
  EXPECT_NE(started.err.find("registration"), std::string::npos) << started.err;
  EXPECT_EQ(testing::lines_of(started.err).size(), 1u) << started.err;

  const ProgramRun registered = kiv({"register", "carol", "--session", "s-bob"});
  EXPECT_NE(registered.code, 0);
  EXPECT_NE(registered.err.find("registration"), std::string::npos) << registered.err;
  const ProgramRun unregistered = kiv({"unregister", "bob"});
  EXPECT_NE(unregistered.code, 0);
  EXPECT_NE(unregistered.err.find("registration"), std::string::npos) << unregistered.err;

  EXPECT_FALSE(path_exists(kivery() / "alice"));
  EXPECT_FALSE(path_exists(kivery() / "carol"));
  EXPECT_EQ(testing::read_bytes(kivery() / "bob" / "info.json"), before);

  lock.reset();
  ASSERT_EQ(kiv({"register", "carol", "--session", "s-bob"}).code, 0);
  EXPECT_EQ(session_of("carol"), "s-bob");
  EXPECT_EQ(session_of("bob"), "");
}

}  // namespace
}  // namespace kiv
