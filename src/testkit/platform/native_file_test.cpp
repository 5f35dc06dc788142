#include "testkit/platform/native_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

namespace testkit::detail {
namespace {

TEST(WriteAllTest, ContinuesPartialWritesInOrder) {
  std::string written;
  std::vector<std::size_t> offered;
  const auto write_some = [&](std::string_view rest) {
    offered.push_back(rest.size());
    const std::size_t n = std::min<std::size_t>(rest.size(), 3);
    written.append(rest.substr(0, n));
    return n;
  };
  write_all_with(write_some, "abcdefgh", "ctx");
  EXPECT_EQ(written, "abcdefgh");
  EXPECT_EQ(offered, (std::vector<std::size_t>{8, 5, 2}));
}

TEST(WriteAllTest, WriteTakingNothingIsAnError) {
  int calls = 0;
  const auto write_some = [&](std::string_view rest) -> std::size_t {
    return ++calls == 1 ? rest.size() - 1 : 0;
  };
  try {
    write_all_with(write_some, "abc", "writing to x");
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), "WriteZero");
    EXPECT_EQ(error.text(), "writing to x: write accepted no bytes");
  }
  EXPECT_EQ(calls, 2);
}

TEST(WriteAllTest, EmptyInputWritesNothing) {
  int calls = 0;
  write_all_with([&](std::string_view) -> std::size_t { ++calls; return 0; }, "", "ctx");
  EXPECT_EQ(calls, 0);
}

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
