#pragma once
// An operating-system error as the platform layer reports it: kind, numeric code and text.
#include <stdexcept>
#include <string>

namespace testkit {

class OsError : public std::runtime_error {
 public:
  // `kind` is a short portable category ("NotFound", "PermissionDenied", "BrokenPipe", ...),
  // `code` the platform's own number (errno, or GetLastError on Windows), `text` its message.
  OsError(std::string kind, int code, std::string text);

  const std::string& kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }

  // What diagnostics show, e.g. "NotFound: No such file or directory (os error 2)"; an error
  // that no system call reported (code 0, e.g. "WriteZero") has no "(os error N)" part.
  // Same as what().
  std::string describe() const { return what(); }

  // The error for the calling thread's last failed call (errno / GetLastError), with context
  // such as "spawning /usr/bin/kiv" prefixed to the text when given.
  static OsError last(const std::string& context = {});
  static OsError from_code(int code, const std::string& context = {});

 private:
  std::string kind_;
  int code_;
  std::string text_;
};

}  // namespace testkit
