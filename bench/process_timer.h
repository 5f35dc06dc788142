#pragma once
// Whole-process timings: a command prepared once (argument and environment arrays built ahead),
// then started and reaped as often as asked, the clock covering only spawn to exit.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Where the child's three streams come from and go to.
struct Streams {
  std::string input = "/dev/null";
  std::string output = "/dev/null";
  std::string error = "/dev/null";
};

class Command {
 public:
  // `env` is set on top of this process's environment.
  Command(std::string program, std::vector<std::string> args, const EnvOverrides& env = {});

  // Wall seconds from spawn to reaping. Throws std::runtime_error when it exits non-zero.
  double run(const Streams& streams = {}) const;

  // Started and left running; wait() reaps it.
  class Running {
   public:
    // When it was reaped; throws std::runtime_error when it exited non-zero.
    std::chrono::steady_clock::time_point wait();

   private:
    friend class Command;
    Running(int pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    int pid_;
    std::string name_;
  };
  Running start(const Streams& streams = {}) const;

 private:
  std::string name() const;
  std::vector<std::string> argv_;
  std::vector<std::string> envp_;
};

// The whole content of a file ("" when absent).
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace bench
