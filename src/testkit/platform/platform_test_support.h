#pragma once
// What the platform tests share: the road a caller takes with the test child, a scoped
// environment variable, and the facts each system states in its own numbers (defined in
// platform_test_support_posix.cpp and platform_test_support_win32.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/platform/os_error.h"
#include "testkit/platform/process.h"
#include "testkit/platform/text.h"

namespace testkit::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// The test child (platform_test_child) started with `args`.
Command child_command(std::vector<std::string> args, Env env = {});

using Finished = Completed;

// The whole road a caller takes: spawn, write, close, drain, wait.
inline Finished run(const Command& command, std::string_view input = {}) {
  return run_to_completion(command, input);
}

// The error spawning `command` throws; a test failure when it starts.
OsError spawn_error(const Command& command);

// Every byte value, twice.
std::string all_bytes();

using testkit::lines_of;  // text.h

// A code and the kind it maps to, as one system reports an error.
struct CodeKind {
  int code;
  const char* kind;
};

// Whether `error` is one of `accepted` (systems differ in the code they pick for some errors).
bool is_one_of(const OsError& error, const std::vector<CodeKind>& accepted);

// Sets (or removes) a variable of this process for one scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Per platform.
struct PlatformFacts {
  std::vector<CodeKind> missing_program;      // the program's file does not exist
  std::vector<CodeKind> missing_program_dir;  // nor does its directory
  std::vector<CodeKind> missing_working_dir;
  std::vector<CodeKind> broken_pipe;     // writing a pipe nobody reads any more
  CodeKind missing_parent;               // creating a directory in one that does not exist
  const char* opening_a_directory_kind;  // opening a directory as a file
  const char* temp_variable;             // what TempDir::create follows: TMPDIR, TMP
};
extern const PlatformFacts kFacts;

// Per platform. Whether no process with this id runs any more (nor waits to be reaped).
bool process_is_gone(std::int64_t pid);

}  // namespace testkit::test
