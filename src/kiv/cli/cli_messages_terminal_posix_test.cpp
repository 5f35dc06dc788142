// Runs the built kiv with its standard output on a pseudo-terminal, where control bytes from a
// message would act: poll and show must make them visible instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kiv/delivery/handover.h"
#include "kiv/testing/cli_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct TerminalRun {
  int code = -1;
  std::string out;  // what reached the terminal, raw (output processing off)
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const testing::Env& env) {
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(KIV_EXECUTABLE)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(KIV_EXECUTABLE, argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child's side is closed
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class CliTerminalTest : public testing::CliFixture {};

TEST_F(CliTerminalTest, PollAndShowMakeControlBytesVisibleOnATerminalOnly) {
  lay_perch("listener", "s1");
  const std::string body =
      "bell\a esc\x1b]0;title\x07 cr\rtab\tlf\n"
      "c1\xc2\x9b"
      "2J caf\xc3\xa9";
  const std::string shown =
      "bell\\x07 esc\\x1b]0;title\\x07 cr\\rtab\tlf\n"
      "c1\\u009b2J caf\xc3\xa9";
  const auto deliver = [&] { ASSERT_EQ(kiv({"deliver", "listener", "friend"}, body).code, 0); };
  deliver();

  const TerminalRun poll = run_on_terminal({"poll", "listener"}, env());
  EXPECT_EQ(poll.code, 0) << poll.out;
  EXPECT_NE(poll.out.find(">" + shown + "</message>"), std::string::npos) << poll.out;
  EXPECT_EQ(poll.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(poll.out.find('\r'), std::string::npos);
  EXPECT_EQ(poll.out.find('\a'), std::string::npos);

  const TerminalRun show = run_on_terminal({"show", "listener", "1"}, env());
  EXPECT_EQ(show.code, 0) << show.out;
  EXPECT_EQ(show.out, shown);

  // Into a pipe (a script, a file) the bytes stay as they were sent.
  EXPECT_EQ(kiv({"show", "listener", "1"}).out, body);
  deliver();
  const auto piped = kiv({"poll", "listener"});
  EXPECT_NE(piped.out.find(">" + body + "</message>"), std::string::npos) << piped.out;
}

// Escapes make a text longer (a DEL byte is shown as four): on a terminal poll bounds what it
// prints, not what it would have printed unescaped, and the rest waits for kiv show.
TEST_F(CliTerminalTest, PollBoundsWhatReachesTheTerminal) {
  lay_perch("listener", "s1");
  for (const char* body : {"\x7f", "\xc2\x9b"}) {
    std::string big;
    while (big.size() < 200 * 1024) big += body;
    ASSERT_EQ(kiv({"deliver", "listener", "friend"}, big).code, 0);
    const TerminalRun poll = run_on_terminal({"poll", "listener"}, env());
    EXPECT_EQ(poll.code, 0);
    EXPECT_LE(poll.out.size(), kMaxHandOverBytes);
    EXPECT_NE(poll.out.find("bytes left out; the whole message:"), std::string::npos)
        << poll.out.substr(0, 400);
  }
}

}  // namespace
}  // namespace kiv
