// What only POSIX children have: signals (exit codes, interrupted writes, a clean disposition
// and mask), closed standard streams in the caller, descriptor inheritance, execute rights.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "testkit/platform/files.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"

namespace testkit::test {
namespace {

namespace fs = std::filesystem;

// SIGPIPE at its default (fatal) disposition for the whole binary, whatever the caller left
// ignored: a write into a closed pipe that raised it would end the run instead of failing.
class DefaultSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }
};
[[maybe_unused]] ::testing::Environment* const kDefaultSigpipe =
    ::testing::AddGlobalTestEnvironment(new DefaultSigpipe);

// Descriptors above 2 this process holds that a child would inherit.
std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// With the caller's own 0 and 1 closed, new pipes land there; the child must still get each
// stream on the right descriptor.
TEST(PosixChildTest, WorksWhenTheCallersStandardStreamsAreClosed) {
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        const Finished done = run(child_command({"copy"}), "abc");
        const Finished err = run(child_command({"stderr", "e"}));
        std::_Exit(done.code == 0 && done.output.out == "abc" && err.output.err == "e" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PosixChildTest, ReportsDeathBySignalAs128PlusTheSignal) {
  for (const int sig : {SIGKILL, SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(sig);
    const Finished done = run(child_command({"signal", std::to_string(sig)}));
    EXPECT_EQ(done.code, kSignalExitBase + sig);
    EXPECT_EQ(done.output.out, "");
    EXPECT_EQ(done.output.err, "");
  }
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

std::atomic<int> g_interruptions{0};

// Signals without SA_RESTART cut blocked pipe writes short (partial count) or off (EINTR).
TEST(PosixChildTest, WritesAllInputThroughSignalInterruptions) {
  struct sigaction action {};
  action.sa_handler = [](int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // Left installed: a late SIGUSR1 must not find the default (fatal) disposition.
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::string input(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 256);
  Child child = Child::spawn(child_command({"count"}));
  const pthread_t writer = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  try {
    child.write_input(input);
  } catch (...) {
    done = true;
    interrupter.join();
    throw;
  }
  done = true;
  interrupter.join();
  child.close_input();
  const ChildOutput output = child.drain();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(output.out, std::to_string(input.size()) + " " + std::to_string(fnv1a(input)));
}

// A file without execute rights, and a directory, cannot be started; no failed spawn (nor
// the ones the shared table makes) leaves a descriptor behind.
TEST(PosixChildTest, UnexecutableProgramsAreDeniedAndLeakNothing) {
  const TempDir dir = TempDir::create();
  write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  const std::pair<const char*, fs::path> denied[] = {
      {"not executable", dir.path() / "not-executable"},
      {"a directory", dir.path()},
  };
  const std::size_t descriptors_before = open_descriptor_count();
  for (const auto& [name, program] : denied) {
    SCOPED_TRACE(name);
    const OsError error = spawn_error({program, {}, {}, std::nullopt});
    EXPECT_EQ(error.kind(), "PermissionDenied");
    EXPECT_EQ(error.code(), EACCES);
    EXPECT_NE(error.text().find(program.string()), std::string::npos) << error.what();
  }
  spawn_error({dir.path() / "missing", {}, {}, std::nullopt});
  spawn_error({PLATFORM_TEST_CHILD, {"exit", "0"}, {}, dir.path() / "nope"});
  EXPECT_EQ(open_descriptor_count(), descriptors_before) << "a failed spawn leaked descriptors";
}

// The caller ignores and blocks signals; none of that reaches the child.
TEST(PosixChildTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_usr2 {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const Finished state = run(child_command({"signals"}));
  const Finished piped = run(child_command({"signal", std::to_string(SIGPIPE)}));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  EXPECT_EQ(state.output.out, "ignored: \nblocked: \n");
  EXPECT_EQ(piped.code, kSignalExitBase + SIGPIPE);
}

// Children started side by side get only their own pipes: no descriptor of another child, or
// of this process's open pipes, survives into them. (The children exit at once whatever they
// hold, so a leak fails here instead of stalling a drain.)
TEST(PosixChildTest, ConcurrentChildrenHoldNoOtherDescriptors) {
  const std::set<int> allowed = inheritable_descriptors();
  Child held_open = Child::spawn(child_command({"copy"}));
  constexpr int kThreads = 16;
  constexpr int kRounds = 16;
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string token = std::to_string(t) + "-" + std::to_string(round);
        const Finished listed = run(child_command({"fds", token}));
        std::istringstream lines(listed.output.out);
        std::string first;
        std::getline(lines, first);
        if (first != token) problems[t].push_back(token + ": got " + first);
        for (int fd; lines >> fd;) {
          if (!allowed.contains(fd)) {
            problems[t].push_back(token + ": inherited fd " + std::to_string(fd));
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& problem : problems[t]) ADD_FAILURE() << problem;
  }
  held_open.write_input("still mine");
  EXPECT_EQ(held_open.drain().out, "still mine");
  EXPECT_EQ(held_open.wait(), 0);
}

}  // namespace
}  // namespace testkit::test
