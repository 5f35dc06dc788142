#pragma once
// A child process with all three standard streams piped. Passive: the caller drives the steps
// (spawn, write input, close input, drain, wait) and maps each step's error to its own message.
//
// POSIX: process_posix.cpp. Pipe descriptors are close-on-exec, so children of concurrent
// callers never hold each other's pipes; writing into a closed pipe is an OsError (BrokenPipe),
// never SIGPIPE; the child starts with default signal dispositions and an empty signal mask.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct Command {
  std::filesystem::path program;  // started by this path as given, no PATH search
  std::vector<std::string> args;  // arguments after the program name
  // Applied in order on top of the inherited environment (set or replace).
  std::vector<std::pair<std::string, std::string>> env_overrides;
  std::optional<std::filesystem::path> working_dir;  // unset: the caller's own
};

struct ChildOutput {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// A child run to its end: its exit code (see kSignalExitBase), both outputs and its process id.
struct Completed {
  int code = -1;
  ChildOutput output;
  std::int64_t id = -1;
};

// Exit code recorded for a child ended by signal N: 128 + N (as shells report it).
inline constexpr int kSignalExitBase = 128;

class Child {
 public:
  // Starts the child. Throws OsError when it cannot be started (missing program, no rights...).
  static Child spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was never waited for is killed and reaped, so none outlives its owner.
  ~Child();

  // Writes all of `bytes` (partial writes continued, EINTR retried). Throws OsError.
  void write_input(std::string_view bytes);
  // Closes the child's standard input. Idempotent.
  void close_input() noexcept;
  // Closes the input if still open (a child reading to its end would otherwise never finish),
  // then reads stdout and stderr together until both reach end of input. Throws OsError.
  ChildOutput drain();
  // Waits without a time limit; returns the exit code (see kSignalExitBase). Throws OsError.
  int wait();
  // The operating system's process id; -1 for a moved-from Child.
  std::int64_t id() const noexcept;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  // Throws OsError (InvalidInput) for a moved-from Child.
  Impl& checked_impl() const;
  std::unique_ptr<Impl> impl_;
};

// Runs `command` to its end: spawns it, writes all of `input`, closes it, drains both streams
// and waits. A child that exits before reading all of its input is no error (the rest is
// dropped). Throws OsError from the step that failed.
Completed run_to_completion(const Command& command, std::string_view input = {});

}  // namespace testkit
