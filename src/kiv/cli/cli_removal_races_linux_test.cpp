// Removals (prune, unregister) against what lands while they run, through the built kiv. The
// tests hold a lock the kiv run waits for, as a registration or a writer in progress would, and
// learn from inotify when it has reached a step; there they act, then let it go on.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kEndedPid = 2147483646;
using testing::ProgramRun;

// True once an inotify event on `watch_fd` names `name` (within a limit that only keeps a broken
// kiv from hanging the test).
bool opened(int watch_fd, const std::string& name) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd ready{watch_fd, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return false;
    const ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// prune against a registration that lands between its scan and its removal: the test holds the
// registration lock and registers alice again once prune has read her info.json.
class PruneRaceTest : public testing::CliFixture {};

TEST_F(PruneRaceTest, AnAgentRegisteredAgainAfterTheScanIsKept) {
  const fs::path perch = lay_perch("alice", "s-old", kEndedPid);

  const int watch_fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(::inotify_add_watch(watch_fd, (perch / "info.json").c_str(), IN_CLOSE_NOWRITE), 0);
  auto lock = os::FileLock::acquire(kivery() / ".registration-lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);

  testkit::Child prune = testkit::Child::spawn(
      testkit::Command{KIV_EXECUTABLE, {"prune", "--older-than", "0"}, env(), std::nullopt});
  // The scan has read alice's info.json: she is judged removable from here on. (The limit only
  // keeps a broken kiv from hanging the test.)
  pollfd ready{watch_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "prune never read alice's info.json";
  ::close(watch_fd);

  // A registration that finished just now: alive, a new session.
  testing::write_bytes(
      perch / "info.json",
      fmt::format("{{\"kiv_id\":\"alice\",\"started\":\"12:00:00 UTC\",\"mode\":\"listen\","
                  "\"pid\":{},\"session_id\":\"s-new\",\"state\":\"listener\"}}",
                  ::getpid()));
  lock.reset();

  const testkit::ChildOutput output = prune.drain();
  EXPECT_EQ(prune.wait(), 0) << output.err;
  EXPECT_TRUE(path_exists(perch / "info.json"))
      << "removed after registering again: " << output.out;
  EXPECT_EQ(output.out.find("removed alice"), std::string::npos) << output.out;
}

// deliver against a removal of its recipient (unregister, prune) that lands between deliver
// finding the agent and writing its message, through the built kiv. The test holds the spool's
// lock, learns from inotify when deliver has opened the spool, stops deliver there, removes the
// agent (in some cases registering it again) and lets deliver go on. What deliver then says must
// be true: "queued" only when the message waits for the agent, and a failure that names the
// agent as gone when nothing was queued, so that a sender who retries never sends twice.
struct RemovalCase {
  const char* what;
  std::vector<std::string> removal;
  bool registered_again;
};

class RemovalRaceTest : public testing::CliFixture {};

TEST_F(RemovalRaceTest, ADeliverMeetingARemovalSaysWhatBecameOfItsMessage) {
  const std::vector<RemovalCase> cases = {
      {"unregistered", {"unregister", "alice"}, false},
      {"unregistered, then registered again", {"unregister", "alice"}, true},
      {"pruned", {"prune", "--older-than", "0"}, false},
      {"pruned, then registered again", {"prune", "--older-than", "0"}, true},
  };
  int n = 0;
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A home of its own for each case.
    home_ = root() / fmt::format("home{}", n++);
    qel_home_ = home_ / ".qel";
    const fs::path perch = lay_perch("alice", "s-old", kEndedPid);
    // A spool with its table and nothing waiting: an agent that may be removed.
    ASSERT_EQ(kiv({"deliver", "alice", "bob"}, "earlier").code, 0);
    ASSERT_EQ(kiv({"poll", "alice"}).code, 0);

    auto holder = std::make_unique<SQLite::Database>(perch / "spool.db", SQLite::OPEN_READWRITE);
    holder->exec("BEGIN EXCLUSIVE");
    const int watch_fd = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(::inotify_add_watch(watch_fd, perch.c_str(), IN_OPEN), 0);
    testkit::Child deliver = testkit::Child::spawn(
        testkit::Command{KIV_EXECUTABLE, {"deliver", "alice", "bob"}, env(), std::nullopt});
    deliver.write_input("racing");
    deliver.close_input();
    // deliver has opened the spool, and waits for the test's lock: stopped there, it has found
    // the agent but written nothing.
    ASSERT_TRUE(opened(watch_fd, "spool.db")) << "deliver never opened alice's spool";
    ::close(watch_fd);
    ASSERT_EQ(::kill(static_cast<pid_t>(deliver.id()), SIGSTOP), 0);
    holder.reset();

    const ProgramRun removed = kiv(c.removal);
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_FALSE(path_exists(perch)) << removed.out;
    if (c.registered_again) {
      ASSERT_EQ(kiv({"register", "alice", "--session", "s-new"}).code, 0);
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(deliver.id()), SIGCONT), 0);
    const testkit::ChildOutput said = deliver.drain();
    const int code = deliver.wait();

    const std::string handed = path_exists(perch) ? kiv({"poll", "alice"}).out : "";
    const bool arrived = handed.find("racing") != std::string::npos;
    if (c.registered_again) {
      EXPECT_EQ(code, 0) << said.err;
      EXPECT_NE(said.out.find("queued message"), std::string::npos) << said.out;
    } else {
      EXPECT_NE(code, 0) << said.out;
      EXPECT_NE(said.err.find("no agent named 'alice'"), std::string::npos) << said.err;
    }
    EXPECT_EQ(arrived, code == 0) << "deliver said " << code << ": " << said.out << said.err;
  }
}

}  // namespace
}  // namespace kiv
