// The Windows child process: the road a caller takes, its errors, and what Windows adds (an
// environment of case-insensitive, sorted names; pipe handles that no other child inherits).
#include "testkit/platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/platform/os_error.h"
#include "testkit/platform/tempdir.h"
#include "testkit/platform/win32_text.h"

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

Finished run(const ChildSpec& spec, std::string_view input = {}) {
  Child child = Child::spawn(spec);
  child.write_input(input);
  child.close_input();
  ChildOutput output = child.drain();
  const int code = child.wait();
  return Finished{code, std::move(output)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets a variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(detail::widen(name)) {
    ::SetEnvironmentVariableW(name_.c_str(), detail::widen(value).c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), nullptr); }

 private:
  std::wstring name_;
};

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + bytes;
}

TEST(Win32ChildTest, CopiesInputToOutputByteForByte) {
  const std::string inputs[] = {"", "{\"session_id\":\"test-session-empty-001\"}", "a\r\nb\n",
                                all_bytes(), std::string(100000, '\0')};
  for (const std::string& input : inputs) {
    const Finished done = run(child_spec({"copy"}), input);
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.output.out, input);
    EXPECT_EQ(done.output.err, "");
  }
}

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

TEST(Win32ChildTest, ReportsExitCodesAndStreamsByTable) {
  const OutcomeCase cases[] = {
      {"silent success", {"exit", "0"}, 0, "", ""},
      {"exit 3", {"exit", "3"}, 3, "", ""},
      {"exit 255", {"exit", "255"}, 255, "", ""},
      {"exit beyond a byte", {"exit", "1000"}, 1000, "", ""},
      {"stderr only", {"stderr", "only here\n"}, 0, "", "only here\n"},
      {"raw 0xFF", {"ff"}, 0, "a\xFF" "b", ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished done = run(child_spec(c.args));
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.output.out, c.out);
    EXPECT_EQ(done.output.err, c.err);
  }
}

// Both streams in alternating 4 KiB blocks: read one after the other, either pipe would fill.
TEST(Win32ChildTest, DrainsMegabytesOnBothStreams) {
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

struct SpawnErrorCase {
  const char* name;
  ChildSpec spec;
  // Windows versions differ in which code they report for a missing path.
  std::vector<std::pair<int, const char*>> outcomes;
};

TEST(Win32ChildTest, SpawnFailuresAreOsErrorsNamingTheProgram) {
  const TempDir dir = TempDir::create();
  const std::vector<SpawnErrorCase> cases = {
      {"missing program", {dir.path() / "missing.exe", {}, {}, std::nullopt},
       {{ERROR_FILE_NOT_FOUND, "NotFound"}}},
      {"missing directory", {dir.path() / "nope" / "missing.exe", {}, {}, std::nullopt},
       {{ERROR_PATH_NOT_FOUND, "NotFound"}, {ERROR_FILE_NOT_FOUND, "NotFound"}}},
      {"missing working directory", {PLATFORM_TEST_CHILD, {"exit", "0"}, {}, dir.path() / "nope"},
       {{ERROR_DIRECTORY, "NotADirectory"}, {ERROR_PATH_NOT_FOUND, "NotFound"},
        {ERROR_FILE_NOT_FOUND, "NotFound"}}},
  };
  for (const SpawnErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Child::spawn(c.spec);
      ADD_FAILURE() << "spawn succeeded";
    } catch (const OsError& error) {
      EXPECT_NE(std::find_if(c.outcomes.begin(), c.outcomes.end(),
                             [&](const auto& o) {
                               return o.first == error.code() && error.kind() == o.second;
                             }),
                c.outcomes.end())
          << error.what();
      EXPECT_NE(error.text().find(detail::narrow(c.spec.program.native())), std::string::npos)
          << error.what();
    }
  }
}

TEST(Win32ChildTest, WritingToAChildThatExitedIsABrokenPipe) {
  Child child = Child::spawn(child_spec({"exit", "0"}));
  EXPECT_EQ(child.wait(), 0);
  try {
    // Retried: the child's end may close a moment after the process is reported gone.
    for (int i = 0; i < 100; ++i) child.write_input(std::string(64 * 1024, 'x'));
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.kind(), "BrokenPipe") << error.what();
    EXPECT_NE(error.text().find("standard input"), std::string::npos) << error.what();
  }
}

// Names differ only by case on Windows: an override replaces the inherited entry of any case.
TEST(Win32ChildTest, EnvironmentOverridesMatchNamesWithoutCase) {
  const ScopedEnv inherited("PLATFORM_TEST_MIXED", "from the parent");
  const ScopedEnv kept("PLATFORM_TEST_KEPT", "kept");
  const Env overrides = {{"platform_test_mixed", "overridden"}, {"PLATFORM_TEST_NEW", "new"}};
  const std::pair<const char*, const char*> expected[] = {
      {"PLATFORM_TEST_MIXED", "overridden"},
      {"PLATFORM_TEST_KEPT", "kept"},
      {"PLATFORM_TEST_NEW", "new"},
  };
  for (const auto& [name, value] : expected) {
    const Finished done = run(child_spec({"env", name}, overrides));
    EXPECT_EQ(done.code, 0) << name;
    EXPECT_EQ(done.output.out, value) << name;
  }
  const std::vector<std::string> names = lines_of(run(child_spec({"env-names"}, overrides)).output.out);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) {
                            return _stricmp(n.c_str(), "PLATFORM_TEST_MIXED") == 0;
                          }),
            1);
}

// Windows orders names by their upper-case forms, so "X_A" comes after "XZ". Wine appends
// variables of its own to every block, so only the order of known names is checked.
TEST(Win32ChildTest, EnvironmentBlockIsSortedWithoutCase) {
  const ScopedEnv inherited("platform_test_b", "1");
  const Env overrides = {{"PLATFORM_TEST_C", "2"}, {"Platform_Test_A", "3"}, {"Platform_TestZ", "4"},
                         {"A", "5"}};
  const std::vector<std::string> names =
      lines_of(run(child_spec({"env-names"}, overrides)).output.out);
  const char* const expected_order[] = {"A", "Path", "Platform_TestZ", "Platform_Test_A",
                                        "platform_test_b", "PLATFORM_TEST_C"};
  std::vector<std::ptrdiff_t> positions;
  for (const char* name : expected_order) {
    const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return _stricmp(n.c_str(), name) == 0;
    });
    ASSERT_NE(found, names.end()) << name;
    positions.push_back(found - names.begin());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()))
      << ::testing::PrintToString(positions);
}

TEST(Win32ChildTest, StartsInTheGivenWorkingDirectory) {
  const TempDir dir = TempDir::create();
  ChildSpec spec = child_spec({"cwd"});
  spec.working_dir = dir.path();
  EXPECT_EQ(fs::path(run(spec).output.out), fs::canonical(dir.path()));
}

TEST(Win32ChildTest, DestroyingAnUnwaitedChildEndsIt) {
  DWORD pid = 0;
  {
    Child child = Child::spawn(child_spec({"sleep", "600000"}));
    pid = static_cast<DWORD>(child.id());
    ASSERT_NE(pid, 0u);
  }
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "still running";
    ::CloseHandle(process);
  }
}

// Were a sleeping child to inherit the pipe ends of a child started beside it, that child's
// output would not end until the sleeper does, and this test would hang instead of passing.
TEST(Win32ChildTest, ConcurrentChildrenInheritNoOtherPipes) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Child> sleepers;
      for (int round = 0; round < kRounds; ++round) {
        sleepers.push_back(Child::spawn(child_spec({"sleep", "600000"})));
        const std::string payload(1000 + t * 100 + round, static_cast<char>('a' + t));
        const Finished echoed = run(child_spec({"copy"}), payload);
        if (echoed.output.out != payload) {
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
}  // namespace testkit
