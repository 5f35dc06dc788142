#include "kiv/sessions/registration.h"

#include <gtest/gtest.h>

#include "kiv/os/os.h"

namespace kiv {
namespace {

TEST(RegistrationTest, RecordsWhoStartedKiv) {
  const PerchInfo info = new_registration("agent", "s");
  EXPECT_EQ(info.kiv_id, "agent");
  EXPECT_EQ(info.session_id, "s");
  EXPECT_EQ(info.mode, "listen");
  EXPECT_EQ(info.state, "listener");
  // HH:MM:SS, a space, then the zone's abbreviation.
  ASSERT_GE(info.started.size(), 10u);
  EXPECT_EQ(info.started[2], ':');
  EXPECT_EQ(info.started[5], ':');
  EXPECT_EQ(info.started[8], ' ');
  if (!os::process_facts(os::parent_pid())) {
    GTEST_SKIP() << "this test's starter cannot be seen (Wine shows no parent for a program "
                    "started from outside Windows); the CLI tests record kiv's starter";
  }
  // Whatever runs these tests owns this run, and is recorded with its start time.
  EXPECT_GT(info.pid, 0);
  ASSERT_TRUE(info.pid_start);
  EXPECT_TRUE(owner_alive(info));
  PerchInfo reused = info;
  *reused.pid_start += 1;
  EXPECT_FALSE(owner_alive(reused)) << "the pid with another start time is another process";
}

}  // namespace
}  // namespace kiv
