#include <signal.h>

#include <cerrno>

#include "platform_test_support.h"

namespace testkit::test {

const PlatformFacts kFacts = {
    .missing_program = {{ENOENT, "NotFound"}},
    .missing_program_dir = {{ENOENT, "NotFound"}},
    .missing_working_dir = {{ENOENT, "NotFound"}},
    .broken_pipe = {{EPIPE, "BrokenPipe"}},
    .missing_parent = {ENOENT, "NotFound"},
    .opening_a_directory_kind = "IsADirectory",
    .temp_variable = "TMPDIR",
};

// A zombie would still answer; a reaped child is gone.
bool process_is_gone(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

}  // namespace testkit::test
