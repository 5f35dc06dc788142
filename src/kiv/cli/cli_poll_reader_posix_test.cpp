// kiv poll writing into a pipe whose reader has stopped reading (a pager left waiting): the
// agent's hooks must not wait for it, and what poll could not write stays pending for them.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Fills the pipe's buffer through `fd` until a write would block; returns how much went in.
std::size_t fill_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (::write(fd, block.data(), 1) == 1) {
      ++filled;
      continue;
    }
    break;
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

class PollReaderTest : public testing::CliFixture {};

TEST_F(PollReaderTest, AStalledReaderOfPollNeverHoldsTheHooks) {
  lay_perch("alpha", "s1");
  const testing::Env env = this->env();
  ASSERT_EQ(kiv({"deliver", "alpha", "bob"}, "waiting").code, 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::size_t filler = fill_pipe(pipe_fds[1]);
  const fs::path err_file = home() / "poll.err";
  const pid_t poll = ::fork();
  ASSERT_GE(poll, 0);
  if (poll == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::execl(KIV_EXECUTABLE, KIV_EXECUTABLE, "poll", "alpha", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // poll must end by itself while nobody reads; the bound only keeps a stalled poll (the fault)
  // from hanging the test.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = ::waitpid(poll, &status, WNOHANG) == poll;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const auto check = hook_check("s1", "PostToolUse");
  // The reader comes back: whatever poll still had to write, it writes now.
  std::string read_back;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    read_back.append(buffer, n);
  ::close(pipe_fds[0]);
  if (!ended) ::waitpid(poll, &status, 0);

  EXPECT_TRUE(ended) << "poll finished by itself while its reader was stalled";
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.err, "") << "the hook did not wait for poll's lock";
  const auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(">waiting</message>"); at != std::string::npos;
         at = text.find(">waiting</message>", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(check.out) + count(read_back.substr(filler)), 1u)
      << "handed over once, by poll or by the hook";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    EXPECT_EQ(read_back.size(), filler) << "poll wrote nothing it could not finish";
    EXPECT_NE(testing::read_bytes(err_file).find("stopped reading"), std::string::npos)
        << testing::read_bytes(err_file);
  }
}

}  // namespace
}  // namespace kiv
