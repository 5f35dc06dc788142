// Children through posix_spawn: glibc reports a failed exec (a missing program) as posix_spawn's
// own result, so it surfaces as an OsError from spawn() and never as an exit code 127.
// SIGPIPE: see native_file_posix.cpp; writes block it on the writing thread only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "testkit/platform/native_file.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/process.h"
#include "testkit/platform/process_internal.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testkit {

using detail::NativeFile;
using detail::Pipe;

namespace {

// The posix_spawn family returns its error number instead of setting errno, so rc itself is the
// code.
void check_spawn_call(int rc, const std::string& context) {
  if (rc != 0) throw OsError::from_code(rc, context);
}

int fd_of(const NativeFile& file) { return static_cast<int>(file.native()); }

// Keeps pipe ends off 0..2: a dup2 action onto the same descriptor keeps close-on-exec on C
// libraries older than glibc 2.29, and no action then overwrites an end another one still moves.
NativeFile above_stdio(NativeFile file, const std::string& context) {
  if (fd_of(file) > 2) return file;
  // Takes the lowest free descriptor from 3 up and sets close-on-exec in the same call. If the
  // caller had closed 0, a pipe end that landed there moves to 3 or above.
  const int moved = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    // Saved at once, since building the exception could change errno.
    const int err = errno;
    throw OsError::from_code(err, context);
  }
  return NativeFile::adopt(moved);
}

Pipe make_pipe(const std::string& context) {
  int fds[2];
  // pipe2 sets close-on-exec as the pipe is created. Setting it in a second call would leave a gap
  // in which another thread's spawn could inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    const int err = errno;
    throw OsError::from_code(err, context);
  }
  // Both ends get an owner before either is moved, because above_stdio can throw.
  Pipe pipe{NativeFile::adopt(fds[0]), NativeFile::adopt(fds[1])};
  pipe.read_end = above_stdio(std::move(pipe.read_end), context);
  pipe.write_end = above_stdio(std::move(pipe.write_end), context);
  return pipe;
}

// Ties init and destroy of the action list to a scope, so a throw halfway through spawn still
// frees it. If init fails the constructor throws and the destructor does not run on an
// uninitialised list.
class FileActions {
 public:
  explicit FileActions(const std::string& context) {
    check_spawn_call(posix_spawn_file_actions_init(&actions_), context);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The same scope guard for the spawn attributes; copying is off so that destroy runs once per
// init.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(const std::string& context) {
    check_spawn_call(posix_spawnattr_init(&attr_), context);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Builds the null-terminated array that posix_spawn expects. The pointers borrow the strings'
// buffers, so the strings must stay alive and unchanged until the spawn returns.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Turns a waitpid status into one number: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9
// = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
  return kSignalExitBase;  // waitpid without WUNTRACED reports nothing else
}

}  // namespace

Child::Impl::~Impl() {
  input.close_quietly();
  output.close_quietly();
  error.close_quietly();
  // The pid is still -1 when spawn failed before a child existed, and kill with -1 would signal
  // every process the caller may signal. A reaped pid may already belong to another process.
  if (pid <= 0 || reaped) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  // Collects the killed child so that no zombie stays; an interrupted wait is repeated.
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

Child Child::spawn(const Command& command) {
  detail::validate_command(command);
  auto impl = std::make_unique<Impl>();
  impl->program = command.program.string();
  const std::string context = "spawning " + impl->program;

  Pipe input = make_pipe(context);
  Pipe output = make_pipe(context);
  Pipe error = make_pipe(context);

  FileActions actions(context);
  // dup2 clears close-on-exec on the copy, so the child keeps 0, 1 and 2 while the original pipe
  // ends close at exec.
  check_spawn_call(posix_spawn_file_actions_adddup2(actions.get(), fd_of(input.read_end), 0),
                   context);
  check_spawn_call(posix_spawn_file_actions_adddup2(actions.get(), fd_of(output.write_end), 1),
                   context);
  check_spawn_call(posix_spawn_file_actions_adddup2(actions.get(), fd_of(error.write_end), 2),
                   context);
  // The directory changes in the child before exec, so a relative program path is looked up from
  // the new directory.
  if (command.working_dir) {
    check_spawn_call(
        posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str()),
        context + " in " + command.working_dir->string());
  }

  // The caller may ignore or block signals (a suite ignores SIGPIPE); the child starts clean.
  SpawnAttributes attr(context);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  check_spawn_call(posix_spawnattr_setsigdefault(attr.get(), &all), context);
  check_spawn_call(posix_spawnattr_setsigmask(attr.get(), &none), context);
  // The signal set and mask above take effect only with these flags.
  check_spawn_call(
      posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
      context);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  // By convention the first argument is the program itself, so the caller's arguments start at
  // index 1.
  argv_strings.push_back(impl->program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = detail::merged_environment(
      inherited_environment(), command.env_overrides, detail::EnvNames::kCaseSensitive);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<char*> envp = pointers_to(env_strings);

  pid_t pid = -1;
  check_spawn_call(::posix_spawn(&pid, impl->program.c_str(), actions.get(), attr.get(),
                                 argv.data(), envp.data()),
                   context);
  // Set only after a successful spawn, which is what lets ~Impl tell whether there is a child to
  // end.
  impl->pid = pid;
  // The child's ends stay in the local pipes and go with them on return. A write end still held
  // here would keep drain from reaching end of input.
  impl->keep_parent_ends(input, output, error);
  return Child(std::move(impl));
}

ChildOutput Child::Impl::drain_streams(const std::string& context) {
  ChildOutput result;
  struct Stream {
    NativeFile* file;
    std::string* sink;
  };
  const std::array<Stream, 2> streams = {Stream{&output, &result.out}, Stream{&error, &result.err}};
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    // The poll list is rebuilt each round from the streams still open, so a finished one drops out
    // and the other goes on alone. With both closed the loop returns, which also makes a second
    // drain return empty strings.
    std::array<pollfd, 2> polled{};
    std::array<const Stream*, 2> polled_stream{};
    nfds_t count = 0;
    for (const Stream& stream : streams) {
      if (!stream.file->is_open()) continue;
      polled[count] = pollfd{fd_of(*stream.file), POLLIN, 0};
      polled_stream[count] = &stream;
      ++count;
    }
    if (count == 0) return result;
    if (::poll(polled.data(), count, -1) < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw OsError::from_code(err, context);
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writer has gone may report only
      // POLLHUP, and the read then returns 0 and closes the stream.
      if (polled[i].revents == 0) continue;
      const Stream& stream = *polled_stream[i];
      const std::size_t n = stream.file->read_some(chunk, context);
      if (n == 0) {
        stream.file->close_quietly();
      } else {
        stream.sink->append(chunk.data(), n);
      }
    }
  }
}

int Child::Impl::wait_for_exit() {
  const auto id = static_cast<pid_t>(pid);
  int status = 0;
  for (;;) {
    if (::waitpid(id, &status, 0) == id) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ECHILD) reaped = true;  // someone else reaped it: never signal that pid
    throw OsError::from_code(err, "waiting for " + program);
  }
  // From here ~Impl must not signal or wait for this pid, as the system may reuse it.
  reaped = true;
  return exit_code_of(status);
}

}  // namespace testkit
