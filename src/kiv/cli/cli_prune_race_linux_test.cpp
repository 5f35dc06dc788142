// prune against a registration that lands between prune's scan and its removal, through the
// built kiv. The test holds the registration lock, as a registration in progress would, and
// learns from inotify when prune has read the agent's info.json; it then registers the agent
// again and lets go. prune must judge the agent again before removing it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kEndedPid = 2147483646;

TEST(PruneRaceTest, AnAgentRegisteredAgainAfterTheScanIsKept) {
  const testkit::TempDir home = testkit::TempDir::create();
  const fs::path kivery = home.path() / ".qel" / "kivery";
  const fs::path perch = testing::lay_perch(kivery, "alice", "s-old", kEndedPid);

  const int watch_fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(::inotify_add_watch(watch_fd, (perch / "info.json").c_str(), IN_CLOSE_NOWRITE), 0);
  auto lock = os::FileLock::acquire(kivery / ".registration-lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);

  testkit::Child prune =
      testkit::Child::spawn(testkit::Command{KIV_EXECUTABLE,
                                             {"prune", "--older-than", "0"},
                                             {{"HOME", home.path().string()},
                                              {"QEL_HOME", (home.path() / ".qel").string()},
                                              {"KIV_SESSION_ID", ""}},
                                             std::nullopt});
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

}  // namespace
}  // namespace kiv
