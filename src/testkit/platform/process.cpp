/*
 * Checks a command, builds the child's environment and carries the caller's steps on a running
 * child, leaving the system calls to each platform's Impl. A caller writes, closes the input,
 * drains and then waits; run_to_completion does this in that order. The steps share one Impl,
 * which a move hands over, leaving the old Child empty.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "testkit/platform/os_error.h"
#include "testkit/platform/process_internal.h"

namespace testkit::detail {
namespace {

bool same_name(std::string_view a, std::string_view b, EnvNames names) {
  if (names == EnvNames::kCaseSensitive) return a == b;
  // Sequences of different length compare unequal. The parameters are unsigned char because
  // std::tolower is undefined for negative values, which a plain char above 0x7F can give.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// "A=1" gives "A" and "=C:=C:\dir" gives "=C:". An entry without a later '=' is returned whole,
// since substr accepts npos.
std::string_view name_of(std::string_view entry) {
  // Skip the first character: Windows keeps hidden entries such as "=C:=C:\dir".
  const std::size_t eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

[[noreturn]] void reject(const std::string& what) { throw OsError("InvalidInput", 0, what); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& overrides, EnvNames names) {
  for (const auto& variable : overrides) {
    const std::string& name =
        variable.first;  // a plain reference: clang 14 cannot capture bindings
    std::string entry = name + "=" + variable.second;
    const auto existing = std::ranges::find_if(
        inherited, [&](const std::string& e) { return same_name(name_of(e), name, names); });
    // The whole entry is replaced, so the override's spelling wins: "Path=x" overridden by PATH
    // becomes "PATH=y" when case is ignored.
    if (existing != inherited.end()) {
      *existing = std::move(entry);
    } else {
      inherited.push_back(std::move(entry));
    }
  }
  return inherited;
}

void validate_command(const Command& command) {
  // The program is checked first because the later messages quote it.
  const std::string program = command.program.string();
  if (program.empty()) reject("spawning a child: the program path is empty");
  if (has_nul(program)) reject("spawning a child: the program path contains a NUL byte");
  for (const std::string& arg : command.args) {
    if (has_nul(arg)) reject("spawning " + program + ": an argument contains a NUL byte");
  }
  for (const auto& [name, value] : command.env_overrides) {
    // A '=' in the name would move the split: name "A=B" with value "x" would read back as A with
    // value "B=x".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      reject("spawning " + program + ": invalid environment variable name '" + name + "'");
    }
    if (has_nul(value)) {
      reject("spawning " + program + ": the value of " + name + " contains a NUL byte");
    }
  }
  if (command.working_dir && has_nul(command.working_dir->string())) {
    reject("spawning " + program + ": the working directory contains a NUL byte");
  }
}

}  // namespace testkit::detail

namespace testkit {

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Child::Impl& Child::checked_impl() const {
  if (!impl_) throw OsError("InvalidInput", 0, "using a child process that was moved away");
  return *impl_;
}

void Child::Impl::keep_parent_ends(detail::Pipe& input_pipe, detail::Pipe& output_pipe,
                                   detail::Pipe& error_pipe) noexcept {
  input = std::move(input_pipe.write_end);
  output = std::move(output_pipe.read_end);
  error = std::move(error_pipe.read_end);
}

std::int64_t Child::id() const noexcept { return impl_ ? impl_->pid : -1; }

void Child::write_input(std::string_view bytes) {
  Impl& impl = checked_impl();
  const std::string context = "writing to the standard input of " + impl.program;
  if (!impl.input.is_open()) {
    throw OsError::from_code(detail::closed_file_code(), context + " after it was closed");
  }
  impl.input.write_all(bytes, context);
}

void Child::close_input() noexcept {
  if (impl_) impl_->input.close_quietly();
}

ChildOutput Child::drain() {
  Impl& impl = checked_impl();
  impl.input.close_quietly();
  return impl.drain_streams("reading the output of " + impl.program);
}

int Child::wait() {
  Impl& impl = checked_impl();
  // The code is kept after the first wait because the system gives up a child's status once.
  if (!impl.exit_code) impl.exit_code = impl.wait_for_exit();
  return *impl.exit_code;
}

Completed run_to_completion(const Command& command, std::string_view input) {
  Child child = Child::spawn(command);
  try {
    child.write_input(input);
  } catch (const OsError& e) {
    // A broken pipe means the child stopped reading, and its output and exit code still count.
    // Other errors leave here, and the Child's destructor then ends the process.
    if (e.kind() != "BrokenPipe") throw;
  }
  child.close_input();
  Completed completed;
  completed.id = child.id();
  completed.output = child.drain();
  completed.code = child.wait();
  return completed;
}

}  // namespace testkit
