#pragma once
// The platform-neutral parts of starting a child, shared by each platform's Child: what a child
// holds (Child::Impl) and the environment and argument checks. Each platform defines Impl's
// destructor, drain_streams and wait_for_exit, and Child::spawn.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/platform/native_file.h"
#include "testkit/platform/process.h"

namespace testkit {
namespace detail {

// The two ends of a new pipe.
struct Pipe {
  NativeFile read_end;
  NativeFile write_end;
};

}  // namespace detail

struct Child::Impl {
  std::string program;
  std::int64_t pid = -1;
  // Windows: the process HANDLE. POSIX: unused.
  std::intptr_t process = detail::NativeFile::kNone;
  detail::NativeFile input;
  detail::NativeFile output;
  detail::NativeFile error;
  std::optional<int> exit_code;
  // POSIX: reaped by us, or lost to someone else's waitpid, so the pid is never signalled again.
  bool reaped = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Takes the parent's ends: input's write end, output's and error's read ends.
  void keep_parent_ends(detail::Pipe& input_pipe, detail::Pipe& output_pipe,
                        detail::Pipe& error_pipe) noexcept;
  // Closes the pipes, then ends and reaps a child that was never waited for.
  ~Impl();

  // Reads stdout and stderr together until both reach end of input. Throws OsError.
  ChildOutput drain_streams(const std::string& context);
  // Waits without a limit for the exit code (see kSignalExitBase). Throws OsError.
  int wait_for_exit();
};

namespace detail {

// Whether environment names differ by case (POSIX) or not (Windows).
enum class EnvNames { kCaseSensitive, kCaseInsensitive };

// `inherited` as NAME=VALUE entries with each override applied in order: an entry of the same
// name is replaced where it stands, otherwise the override is appended.
std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& overrides, EnvNames names);

// Rejects what no platform can pass to a child: NUL bytes, an empty program, empty names or
// names containing '='. Throws OsError (InvalidInput).
void validate_command(const Command& command);

}  // namespace detail
}  // namespace testkit
