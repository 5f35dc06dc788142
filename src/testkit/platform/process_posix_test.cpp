#include "testkit/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

#include "testkit/platform/files.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/process_internal.h"
#include "testkit/platform/tempdir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

ChildSpec child_spec(std::vector<std::string> args, Env env = {}) {
  return ChildSpec{PLATFORM_TEST_CHILD, std::move(args), std::move(env), std::nullopt};
}

struct Finished {
  int code;
  ChildOutput output;
};

// The whole road a caller takes: spawn, write, close, drain, wait.
Finished run(const ChildSpec& spec, std::string_view input = {}) {
  Child child = Child::spawn(spec);
  child.write_input(input);
  child.close_input();
  ChildOutput output = child.drain();
  const int code = child.wait();
  return Finished{code, std::move(output)};
}

OsError spawn_error(const ChildSpec& spec) {
  try {
    Child::spawn(spec);
  } catch (const OsError& error) {
    return error;
  }
  ADD_FAILURE() << "spawn succeeded";
  return OsError("None", 0, "");
}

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

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + bytes;
}

TEST(ChildTest, CopiesInputToOutputByteForByte) {
  const std::string inputs[] = {"", "{\"session_id\":\"test-session-empty-001\"}", all_bytes(),
                                std::string(100000, '\0')};
  for (const std::string& input : inputs) {
    const Finished done = run(child_spec({"copy"}), input);
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.output.out, input);
    EXPECT_EQ(done.output.err, "");
  }
}

// With the caller's own 0 and 1 closed, new pipes land there; the child must still get each
// stream on the right descriptor.
TEST(ChildTest, WorksWhenTheCallersStandardStreamsAreClosed) {
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        const Finished done = run(child_spec({"copy"}), "abc");
        const Finished err = run(child_spec({"stderr", "e"}));
        std::_Exit(done.code == 0 && done.output.out == "abc" && err.output.err == "e" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

const OutcomeCase kOutcomeCases[] = {
    {"silent success", {"exit", "0"}, 0, "", ""},
    {"exit 3", {"exit", "3"}, 3, "", ""},
    {"exit 255", {"exit", "255"}, 255, "", ""},
    {"stderr only", {"stderr", "only here\n"}, 0, "", "only here\n"},
    {"raw 0xFF", {"ff"}, 0, "a\xFF" "b", ""},
    {"killed by SIGKILL", {"signal", std::to_string(SIGKILL)}, kSignalExitBase + SIGKILL, "", ""},
    {"killed by SIGTERM", {"signal", std::to_string(SIGTERM)}, kSignalExitBase + SIGTERM, "", ""},
    {"killed by SIGPIPE", {"signal", std::to_string(SIGPIPE)}, kSignalExitBase + SIGPIPE, "", ""},
};

TEST(ChildTest, ReportsExitCodesAndStreamsByTable) {
  for (const OutcomeCase& c : kOutcomeCases) {
    SCOPED_TRACE(c.name);
    const Finished done = run(child_spec(c.args));
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.output.out, c.out);
    EXPECT_EQ(done.output.err, c.err);
  }
}

// The child writes both streams in alternating 4 KiB blocks; read one after the other, either
// would fill its pipe and stall.
TEST(ChildTest, DrainsMegabytesOnBothStreams) {
  constexpr std::size_t kMegabytes = 8;
  const Finished done = run(child_spec({"flood", std::to_string(kMegabytes)}));
  EXPECT_EQ(done.code, 0);
  const auto expected = [&](int stream) {
    std::string bytes(kMegabytes * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(stream) * 7) % 251);
    }
    return bytes;
  };
  EXPECT_TRUE(done.output.out == expected(1)) << "stdout differs, size " << done.output.out.size();
  EXPECT_TRUE(done.output.err == expected(2)) << "stderr differs, size " << done.output.err.size();
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

std::atomic<int> g_interruptions{0};

// Signals without SA_RESTART cut blocked pipe writes short (partial count) or off (EINTR).
TEST(ChildTest, WritesAllInputThroughSignalInterruptions) {
  struct sigaction action {};
  action.sa_handler = [](int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // Left installed: a late SIGUSR1 must not find the default (fatal) disposition.
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::string input(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 256);
  Child child = Child::spawn(child_spec({"count"}));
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

struct SpawnErrorCase {
  const char* name;
  ChildSpec spec;
  const char* kind;
  int code;
};

TEST(ChildTest, SpawnFailuresAreOsErrors) {
  const TempDir dir = TempDir::create();
  write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  const std::vector<SpawnErrorCase> cases = {
      {"missing program", {dir.path() / "missing", {}, {}, std::nullopt}, "NotFound", ENOENT},
      {"not executable", {dir.path() / "not-executable", {}, {}, std::nullopt},
       "PermissionDenied", EACCES},
      {"a directory", {dir.path(), {}, {}, std::nullopt}, "PermissionDenied", EACCES},
      {"missing working directory", {PLATFORM_TEST_CHILD, {"exit", "0"}, {}, dir.path() / "nope"},
       "NotFound", ENOENT},
  };
  const std::size_t descriptors_before = open_descriptor_count();
  for (const SpawnErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OsError error = spawn_error(c.spec);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_NE(error.text().find(c.spec.program.string()), std::string::npos) << error.what();
  }
  EXPECT_EQ(open_descriptor_count(), descriptors_before) << "a failed spawn leaked descriptors";
}

TEST(ChildTest, RejectsWhatCannotReachAChild) {
  const std::vector<ChildSpec> cases = {
      {"", {}, {}, std::nullopt},
      child_spec({std::string("a\0b", 3)}),
      child_spec({}, {{"", "x"}}),
      child_spec({}, {{"A=B", "x"}}),
      child_spec({}, {{"A", std::string("x\0y", 3)}}),
  };
  for (const ChildSpec& spec : cases) EXPECT_EQ(spawn_error(spec).kind(), "InvalidInput");
}

// SIGPIPE keeps its default (fatal) disposition here: the write must report EPIPE instead.
TEST(ChildTest, WritingToAChildThatClosedItsInputIsAnError) {
  ::signal(SIGPIPE, SIG_DFL);
  Child child = Child::spawn(child_spec({"close-stdin", "200"}));
  // More than a pipe holds, so the write is still blocked when the child closes its end.
  const std::string input(1024 * 1024, 'x');
  try {
    child.write_input(input);
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), "BrokenPipe");
    EXPECT_EQ(error.code(), EPIPE);
    EXPECT_NE(error.text().find("standard input"), std::string::npos);
  }
  child.close_input();
  child.drain();
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildTest, EnvironmentIsInheritedWithOverridesInOrder) {
  ::setenv("PLATFORM_TEST_INHERITED", "from the parent", 1);
  ::setenv("PLATFORM_TEST_REPLACED", "old", 1);
  const Env overrides = {{"PLATFORM_TEST_TWICE", "first"},
                         {"PLATFORM_TEST_REPLACED", "new"},
                         {"PLATFORM_TEST_TWICE", "second"},
                         {"PLATFORM_TEST_EMPTY", ""}};
  const std::pair<const char*, const char*> expected[] = {
      {"PLATFORM_TEST_INHERITED", "from the parent"},
      {"PLATFORM_TEST_REPLACED", "new"},
      {"PLATFORM_TEST_TWICE", "second"},
      {"PLATFORM_TEST_EMPTY", ""},
  };
  for (const auto& [name, value] : expected) {
    const Finished done = run(child_spec({"env", name}, overrides));
    EXPECT_EQ(done.code, 0) << name;
    EXPECT_EQ(done.output.out, value) << name;
  }
  EXPECT_STREQ(std::getenv("PLATFORM_TEST_REPLACED"), "old") << "the parent's own changed";
  EXPECT_EQ(run(child_spec({"env", "PLATFORM_TEST_UNSET"}, overrides)).code, 1);
  ::unsetenv("PLATFORM_TEST_INHERITED");
  ::unsetenv("PLATFORM_TEST_REPLACED");
}

TEST(ChildTest, MergedEnvironmentReplacesInPlaceAndAppendsNew) {
  using detail::EnvNames;
  const std::vector<std::string> inherited = {"A=1", "B=2", "Path=x"};
  EXPECT_EQ(detail::merged_environment(inherited, {{"B", "3"}, {"C", "4"}, {"B", "5"}},
                                       EnvNames::CaseSensitive),
            (std::vector<std::string>{"A=1", "B=5", "Path=x", "C=4"}));
  EXPECT_EQ(detail::merged_environment(inherited, {{"PATH", "y"}}, EnvNames::CaseSensitive),
            (std::vector<std::string>{"A=1", "B=2", "Path=x", "PATH=y"}));
  EXPECT_EQ(detail::merged_environment(inherited, {{"PATH", "y"}}, EnvNames::CaseInsensitive),
            (std::vector<std::string>{"A=1", "B=2", "PATH=y"}));
  EXPECT_EQ(detail::merged_environment({"=C:=C:\\dir", "AB=1"}, {{"A", "2"}},
                                       EnvNames::CaseInsensitive),
            (std::vector<std::string>{"=C:=C:\\dir", "AB=1", "A=2"}));
}

TEST(ChildTest, StartsInTheGivenWorkingDirectory) {
  const TempDir dir = TempDir::create();
  ChildSpec spec = child_spec({"cwd"});
  spec.working_dir = dir.path();
  EXPECT_EQ(run(spec).output.out, fs::canonical(dir.path()).string());
  EXPECT_EQ(run(child_spec({"cwd"})).output.out, fs::current_path().string());
}

// The caller ignores and blocks signals; none of that reaches the child.
TEST(ChildTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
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

  const Finished state = run(child_spec({"signals"}));
  const Finished piped = run(child_spec({"signal", std::to_string(SIGPIPE)}));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  EXPECT_EQ(state.output.out, "ignored: \nblocked: \n");
  EXPECT_EQ(piped.code, kSignalExitBase + SIGPIPE);
}

TEST(ChildTest, WaitIsRepeatableAndLaterStepsAreHarmless) {
  Child child = Child::spawn(child_spec({"exit", "7"}));
  child.close_input();
  child.close_input();
  EXPECT_EQ(child.drain().out, "");
  EXPECT_EQ(child.wait(), 7);
  EXPECT_EQ(child.wait(), 7);
  EXPECT_EQ(child.drain().out, "");
  try {
    child.write_input("late");
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.code(), EBADF);
  }
}

TEST(ChildTest, DrainClosesAForgottenInput) {
  Child child = Child::spawn(child_spec({"copy"}));
  child.write_input("abc");
  EXPECT_EQ(child.drain().out, "abc");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildTest, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  std::int64_t pid = -1;
  {
    Child child = Child::spawn(child_spec({"sleep", "300000"}));  // outlives the test timeout
    pid = child.id();
    ASSERT_GT(pid, 0);
  }
  // A zombie would still answer; a reaped child is gone.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildTest, MovedFromChildIsRejected) {
  Child child = Child::spawn(child_spec({"exit", "0"}));
  Child moved = std::move(child);
  EXPECT_EQ(child.id(), -1);  // NOLINT: checking the moved-from state
  EXPECT_THROW(child.wait(), OsError);
  EXPECT_NO_THROW(child.close_input());
  EXPECT_EQ(moved.wait(), 0);
}

// Children started side by side get only their own pipes: no descriptor of another child, or
// of this process's open pipes, survives into them. (The children exit at once whatever they
// hold, so a leak fails here instead of stalling a drain.)
TEST(ChildTest, ConcurrentChildrenInheritNoOtherPipes) {
  const std::set<int> allowed = inheritable_descriptors();
  Child held_open = Child::spawn(child_spec({"copy"}));
  constexpr int kThreads = 16;
  constexpr int kRounds = 16;
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string token = std::to_string(t) + "-" + std::to_string(round);
        const Finished listed = run(child_spec({"fds", token}));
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
}  // namespace testkit
