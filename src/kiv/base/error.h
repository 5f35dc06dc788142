#pragma once
// The one exception type of kiv: a message for the user and the exit code it stands for.
// It travels up to main (or a hook's top), which prints "kiv: <message>" on one line.
#include <stdexcept>
#include <string>

namespace kiv {

enum class ExitCode : int {
  kOk = 0,
  kRefused = 1,  // bad input, unknown agent, a file we will not overwrite
  kFailure = 2,  // I/O or database failure
  kNothing = 3,  // poll: nothing was handed over
};

class Error : public std::runtime_error {
 public:
  Error(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode code() const noexcept { return code_; }

 private:
  ExitCode code_;
};

inline Error refused(const std::string& message) { return Error(ExitCode::kRefused, message); }
inline Error failure(const std::string& message) { return Error(ExitCode::kFailure, message); }

}  // namespace kiv
