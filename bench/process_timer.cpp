/*
 * Starts child processes with prepared arguments, environment and streams, and times them on the
 * steady clock. A Command holds the strings; each start opens the streams, spawns the child and
 * yields its pid, which is later reaped through Running. Failures to open, spawn or wait, and
 * unsuccessful exits, surface as exceptions.
 */
#include "process_timer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace bench {
namespace {

// A descriptor closed on every path.
class Fd {
 public:
  // Close-on-exec keeps these descriptors out of the child, which gets only the duplicates made on
  // 0, 1 and 2, since dup2 does not carry the flag over.
  Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0)
      throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  // A copy would close the same descriptor number twice, perhaps after it had been reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The result borrows from `strings`, which must outlive it unchanged. The closing null is how
// posix_spawn finds the end of the array.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

}  // namespace

// Takes a snapshot of the environment, so later changes in this process do not reach the child.
// Inherited entries whose name is overridden are dropped: with HOME in `env`, an inherited
// "HOME=/x" is cut at '=' to "HOME" and skipped.
Command::Command(std::string program, std::vector<std::string> args, const EnvOverrides& env) {
  argv_.push_back(std::move(program));
  for (auto& arg : args) argv_.push_back(std::move(arg));
  std::set<std::string> overridden;
  for (const auto& [name, value] : env) {
    overridden.insert(name);
    envp_.push_back(name + "=" + value);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (overridden.count(text.substr(0, text.find('='))) == 0) envp_.push_back(text);
  }
}

namespace {

// The child's pid, and the time just before it was started.
std::pair<int, std::chrono::steady_clock::time_point> spawn(
    const std::vector<std::string>& argv_strings, const std::vector<std::string>& envp_strings,
    const Streams& streams) {
  const Fd in(streams.input, O_RDONLY);
  const Fd out(streams.output, O_WRONLY | O_CREAT | O_TRUNC);
  const Fd err(streams.error, O_WRONLY | O_CREAT | O_TRUNC);
  FileActions actions;
  actions.dup_to(in.get(), 0);
  actions.dup_to(out.get(), 1);
  actions.dup_to(err.get(), 2);
  auto argv = pointers(argv_strings);
  auto envp = pointers(envp_strings);
  // Read after the files are opened and the arrays built, so that neither counts towards the
  // measured time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn returns the error number itself, and it does not search PATH, so the program must
  // be given as a path.
  if (const int e = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data())) {
    throw std::runtime_error(fmt::format("cannot start {}: {}", argv_strings[0], std::strerror(e)));
  }
  return {pid, start};
}

void reap(int pid, const std::string& name) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs, hence the retry on EINTR.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  // Death by a signal counts as failure too. The status printed is the raw wait status: on Linux
  // exit code 1 shows as 0x100.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} failed (status {:#x})", name, status));
  }
}

}  // namespace

double Command::run(const Streams& streams) const {
  const auto [pid, start] = spawn(argv_, envp_, streams);
  Running running(pid, name());
  return std::chrono::duration<double>(running.wait() - start).count();
}

Command::Running Command::start(const Streams& streams) const {
  // The start time is dropped; the caller measures from a moment of its own.
  return Running(spawn(argv_, envp_, streams).first, name());
}

std::string Command::name() const {
  return argv_[0] + (argv_.size() > 1 ? " " + argv_[1] : std::string());
}

std::chrono::steady_clock::time_point Command::Running::wait() {
  // Call once per Running: after reaping, the pid no longer belongs to this child.
  reap(pid_, name_);
  return std::chrono::steady_clock::now();
}

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing here brings out write errors that the destructor would swallow, and a failed open is
  // caught by the same test.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
