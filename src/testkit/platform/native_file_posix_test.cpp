// POSIX pipes: a vanished reader is an EPIPE error and never a SIGPIPE; ownership moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "testkit/platform/native_file.h"

namespace testkit::detail {
namespace {

// A pipe whose reading end is gone, with SIGPIPE at its default (fatal) disposition.
class BrokenPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    writer_ = NativeFile::adopt(fds[1]);
    ::signal(SIGPIPE, SIG_DFL);
  }

  static bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }
  static bool sigpipe_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
  }
  void expect_broken_pipe() {
    try {
      writer_.write_all("x", "writing");
      ADD_FAILURE() << "no error";
    } catch (const OsError& error) {
      EXPECT_EQ(error.kind(), "BrokenPipe");
      EXPECT_EQ(error.code(), EPIPE);
    }
  }

  NativeFile writer_;
};

TEST_F(BrokenPipeTest, ReportsEpipeWithoutRaisingSigpipe) {
  expect_broken_pipe();
  EXPECT_FALSE(sigpipe_pending());
  EXPECT_FALSE(sigpipe_blocked());
}

TEST_F(BrokenPipeTest, LeavesASigpipePendingBeforeTheWrite) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
  ::raise(SIGPIPE);
  expect_broken_pipe();
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(sigpipe_blocked());
  const timespec no_wait{};
  EXPECT_EQ(sigtimedwait(&sigpipe, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(NativeFileTest, MoveTransfersOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  NativeFile reader = NativeFile::adopt(fds[0]);
  NativeFile writer = NativeFile::adopt(fds[1]);
  NativeFile moved = std::move(writer);
  EXPECT_FALSE(writer.is_open());  // NOLINT: checking the moved-from state
  moved.write_all("hi", "writing");
  moved = NativeFile();  // closing the only writer ends the reader's input
  char buffer[8];
  EXPECT_EQ(reader.read_some(buffer, "reading"), 2U);
  EXPECT_EQ(reader.read_some(buffer, "reading"), 0U);
}

}  // namespace
}  // namespace testkit::detail
