// The child process on every system: the road a caller takes, its outcomes and its errors.
#include "testkit/platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "testkit/platform/native_file.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/process_internal.h"
#include "testkit/platform/tempdir.h"

namespace testkit::test {
namespace {

namespace fs = std::filesystem;

TEST(ChildTest, CopiesInputToOutputByteForByte) {
  // The empty input checks that closing alone ends the copy, and "\r\n" that no line ending is
  // translated. The 100000 NUL bytes show that lengths are carried instead of stopping at a NUL,
  // and they exceed the 64 KiB a Linux pipe holds by default.
  const std::string inputs[] = {"", "{\"session_id\":\"test-session-empty-001\"}", "a\r\nb\n",
                                all_bytes(), std::string(100000, '\0')};
  for (const std::string& input : inputs) {
    const Finished done = run(child_command({"copy"}), input);
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.output.out, input);
    EXPECT_EQ(done.output.err, "");
  }
}

TEST(ChildTest, ReportsExitCodesAndStreamsByTable) {
  struct OutcomeCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // 255 is the largest exit code a POSIX wait status carries. The 0xFF literal is split in two
  // because a 'b' right after it would be read as another hex digit.
  const OutcomeCase cases[] = {
      {"silent success", {"exit", "0"}, 0, "", ""},
      {"exit 3", {"exit", "3"}, 3, "", ""},
      {"exit 255", {"exit", "255"}, 255, "", ""},
      {"stderr only", {"stderr", "only here\n"}, 0, "", "only here\n"},
      {"raw 0xFF",
       {"ff"},
       0,
       "a\xFF"
       "b",
       ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished done = run(child_command(c.args));
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.output.out, c.out);
    EXPECT_EQ(done.output.err, c.err);
  }
}

// The child writes both streams in alternating 4 KiB blocks; read one after the other, either
// would fill its pipe and stall.
TEST(ChildTest, DrainsMegabytesOnBothStreams) {
  constexpr std::size_t kMegabytes = 8;
  const Finished done = run(child_command({"flood", std::to_string(kMegabytes)}));
  EXPECT_EQ(done.code, 0);
  // Rebuilds the bytes expected on a stream: stdout (1) starts 7, 38, 69 and stderr (2) starts 14,
  // 45, 76. The pattern repeats after 251 bytes, which does not divide 4096, so swapped streams or
  // a lost block show up as a difference.
  const auto expected = [&](int stream) {
    std::string bytes(kMegabytes * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(stream) * 7) % 251);
    }
    return bytes;
  };
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of data.
  EXPECT_TRUE(done.output.out == expected(1)) << "stdout differs, size " << done.output.out.size();
  EXPECT_TRUE(done.output.err == expected(2)) << "stderr differs, size " << done.output.err.size();
}

TEST(ChildTest, SpawnFailuresAreOsErrorsNamingTheProgram) {
  const TempDir dir = TempDir::create();
  struct SpawnErrorCase {
    const char* name;
    Command command;
    // A list and not one code, because a system may report the same missing path in more than one
    // way.
    const std::vector<CodeKind>& accepted;
  };
  const std::vector<SpawnErrorCase> cases = {
      {"missing program",
       {dir.path() / "missing.exe", {}, {}, std::nullopt},
       kFacts.missing_program},
      {"missing directory",
       {dir.path() / "nope" / "missing.exe", {}, {}, std::nullopt},
       kFacts.missing_program_dir},
      {"missing working directory",
       {PLATFORM_TEST_CHILD, {"exit", "0"}, {}, dir.path() / "nope"},
       kFacts.missing_working_dir},
  };
  for (const SpawnErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OsError error = spawn_error(c.command);
    EXPECT_TRUE(is_one_of(error, c.accepted)) << error.what();
    // The program is named even when the working directory is what is missing, so the message
    // tells which spawn failed.
    EXPECT_NE(error.text().find(c.command.program.string()), std::string::npos) << error.what();
  }
}

TEST(ChildTest, RejectsWhatCannotReachAChild) {
  // One command for each rule: empty program, NUL in an argument, empty name, '=' in a name, NUL
  // in a value. The explicit length 3 keeps the embedded NUL, where a plain literal would end at
  // it.
  const std::vector<Command> cases = {
      {"", {}, {}, std::nullopt},
      child_command({std::string("a\0b", 3)}),
      child_command({}, {{"", "x"}}),
      child_command({}, {{"A=B", "x"}}),
      child_command({}, {{"A", std::string("x\0y", 3)}}),
  };
  for (const Command& command : cases) EXPECT_EQ(spawn_error(command).kind(), "InvalidInput");
}

// Checks both the code and the text, since the message has to say which stream failed.
void expect_broken_pipe(const OsError& error) {
  EXPECT_TRUE(is_one_of(error, kFacts.broken_pipe)) << error.what();
  EXPECT_NE(error.text().find("standard input"), std::string::npos) << error.what();
}

// On POSIX, SIGPIPE keeps its default (fatal) disposition in this binary (see
// process_posix_test.cpp): the write must report the error instead of ending the test.
TEST(ChildTest, WritingToAChildThatClosedItsInputIsAnError) {
  Child child = Child::spawn(child_command({"close-stdin", "200"}));
  // More than a pipe holds, so the write is still blocked when the child closes its end.
  const std::string input(1024 * 1024, 'x');
  try {
    child.write_input(input);
    FAIL() << "no error";
  } catch (const OsError& error) {
    expect_broken_pipe(error);
  }
  // After the failed write the Child is still usable: closing, draining and waiting go on as
  // usual, and the child's own exit code is unaffected.
  child.close_input();
  child.drain();
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildTest, WritingToAChildThatExitedIsABrokenPipe) {
  Child child = Child::spawn(child_command({"exit", "0"}));
  // Waiting first makes sure the child has exited before the write, so no reader is left.
  EXPECT_EQ(child.wait(), 0);
  try {
    // Retried: the child's end may close a moment after the process is reported gone.
    for (int i = 0; i < 100; ++i) child.write_input(std::string(64 * 1024, 'x'));
    FAIL() << "no error";
  } catch (const OsError& error) {
    expect_broken_pipe(error);
  }
}

// Covers an inherited variable, a replaced one, one given twice and one set to nothing, each read
// back by a child of its own.
TEST(ChildTest, EnvironmentIsInheritedWithOverridesInOrder) {
  const ScopedEnv inherited("PLATFORM_TEST_INHERITED", "from the parent");
  const ScopedEnv replaced("PLATFORM_TEST_REPLACED", "old");
  const Env overrides = {{"PLATFORM_TEST_TWICE", "first"},
                         {"PLATFORM_TEST_REPLACED", "new"},
                         {"PLATFORM_TEST_TWICE", "second"},
                         {"PLATFORM_TEST_EMPTY", ""}};
  // For the variable given twice the later value wins, because overrides are applied in order.
  const std::pair<const char*, const char*> expected[] = {
      {"PLATFORM_TEST_INHERITED", "from the parent"},
      {"PLATFORM_TEST_REPLACED", "new"},
      {"PLATFORM_TEST_TWICE", "second"},
      {"PLATFORM_TEST_EMPTY", ""},
  };
  for (const auto& [name, value] : expected) {
    const Finished done = run(child_command({"env", name}, overrides));
    EXPECT_EQ(done.code, 0) << name;
    EXPECT_EQ(done.output.out, value) << name;
  }
  // The overrides go into a copy of the environment handed to the child, so this process keeps
  // "old".
  EXPECT_STREQ(std::getenv("PLATFORM_TEST_REPLACED"), "old") << "the parent's own changed";
  // Exit code 1 marks an unset variable, which sets it apart from the one above that is set but
  // empty and exits with 0.
  EXPECT_EQ(run(child_command({"env", "PLATFORM_TEST_UNSET"}, overrides)).code, 1);
}

TEST(ChildTest, MergedEnvironmentReplacesInPlaceAndAppendsNew) {
  using detail::EnvNames;
  const std::vector<std::string> inherited = {"A=1", "B=2", "Path=x"};
  // B=3 replaces B=2 in the second place, C=4 is appended, then B=5 replaces B=3 in that same
  // place.
  EXPECT_EQ(detail::merged_environment(inherited, {{"B", "3"}, {"C", "4"}, {"B", "5"}},
                                       EnvNames::kCaseSensitive),
            (std::vector<std::string>{"A=1", "B=5", "Path=x", "C=4"}));
  // With case counted, "Path" and "PATH" are two variables and both stay.
  EXPECT_EQ(detail::merged_environment(inherited, {{"PATH", "y"}}, EnvNames::kCaseSensitive),
            (std::vector<std::string>{"A=1", "B=2", "Path=x", "PATH=y"}));
  EXPECT_EQ(detail::merged_environment(inherited, {{"PATH", "y"}}, EnvNames::kCaseInsensitive),
            (std::vector<std::string>{"A=1", "B=2", "PATH=y"}));
  // The hidden entry is left alone, and "A" must match a whole name: "AB" only begins with it, so
  // A=2 is appended.
  EXPECT_EQ(
      detail::merged_environment({"=C:=C:\\dir", "AB=1"}, {{"A", "2"}}, EnvNames::kCaseInsensitive),
      (std::vector<std::string>{"=C:=C:\\dir", "AB=1", "A=2"}));
}

TEST(ChildTest, StartsInTheGivenWorkingDirectory) {
  const TempDir dir = TempDir::create();
  Command command = child_command({"cwd"});
  command.working_dir = dir.path();
  // The temporary directory may be reached through a symbolic link, while the child reports the
  // resolved path, so the expected side is resolved too.
  EXPECT_EQ(run(command).output.out, fs::canonical(dir.path()).string());
  // Without a working directory the child starts in this process's own.
  EXPECT_EQ(run(child_command({"cwd"})).output.out, fs::current_path().string());
}

TEST(ChildTest, WaitIsRepeatableAndLaterStepsAreHarmless) {
  Child child = Child::spawn(child_command({"exit", "7"}));
  child.close_input();
  child.close_input();
  EXPECT_EQ(child.drain().out, "");
  EXPECT_EQ(child.wait(), 7);
  // Answered from the stored exit code; asking the system again would fail, as the child is
  // already reaped.
  EXPECT_EQ(child.wait(), 7);
  // Both output pipes were closed at their end by the first drain, so there is nothing left to
  // read.
  EXPECT_EQ(child.drain().out, "");
  try {
    // The input was closed above, so the write is refused before it reaches the system, with the
    // platform's code for a closed file.
    child.write_input("late");
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.code(), detail::closed_file_code());
  }
}

// The child copies until its input ends. Without the close inside drain, parent and child would
// wait for each other.
TEST(ChildTest, DrainClosesAForgottenInput) {
  Child child = Child::spawn(child_command({"copy"}));
  child.write_input("abc");
  EXPECT_EQ(child.drain().out, "abc");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildTest, DestroyingAnUnwaitedChildEndsIt) {
  std::int64_t pid = -1;
  {
    Child child = Child::spawn(child_command({"sleep", "300000"}));  // outlives the test timeout
    pid = child.id();
    ASSERT_GT(pid, 0);
  }
  // No delay is needed: the destructor at the end of the block kills the child and waits for it
  // before returning.
  EXPECT_TRUE(process_is_gone(pid));
}

TEST(ChildTest, MovedFromChildIsRejected) {
  Child child = Child::spawn(child_command({"exit", "0"}));
  // The move empties the first Child and hands the process to the second, which can still wait for
  // it.
  Child moved = std::move(child);
  EXPECT_EQ(child.id(), -1);  // NOLINT: checking the moved-from state
  EXPECT_THROW(child.wait(), OsError);
  // Closing is noexcept, so on a moved-from Child it does nothing, where wait throws.
  EXPECT_NO_THROW(child.close_input());
  EXPECT_EQ(moved.wait(), 0);
}

// Were a sleeping child to inherit the pipe ends of a child started beside it, that child's
// output would not end until the sleeper does, and this test would hang instead of passing.
TEST(ChildTest, ConcurrentChildrenInheritNoOtherPipes) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Kept for all rounds, so the last copy of a thread runs beside six of its own sleepers and
      // those of the other threads. They are killed when the vector goes at the end of the thread.
      std::vector<Child> sleepers;
      for (int round = 0; round < kRounds; ++round) {
        sleepers.push_back(Child::spawn(child_command({"sleep", "600000"})));
        // Length and letter tell the payloads apart: thread 2 in round 3 sends 1203 times 'c', so
        // output that reached the wrong child would not match.
        const std::string payload(1000 + t * 100 + round, static_cast<char>('a' + t));
        const Finished echoed = run(child_command({"copy"}), payload);
        if (echoed.output.out != payload) {
          // Each thread writes to its own slot, so no lock is needed, and the failures are
          // reported after the join.
          problems[t].push_back(std::to_string(t) + "-" + std::to_string(round) + ": wrong echo");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& problem : problems[t]) ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace testkit::test
