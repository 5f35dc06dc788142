#pragma once
// What one run has to say on standard error, and the only writer there. Made once, by main for a
// command or by the hook runner for a hook, and passed down; what it gathers is said once, at the
// end of the run, with the run's notices (notices.h). A hook says everything in one line.
#include <optional>
#include <string>
#include <vector>

namespace kiv {

class Diagnostics {
 public:
  enum class Voice {
    kCommand,  // a line per warning, then the failure, then the notices
    kHook,     // one line: warnings and failure in order, the notices after "also:"
  };
  explicit Diagnostics(Voice voice) : voice_(voice) {}
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // A problem, or what stopped the run. Outside text in it is escaped when it is printed.
  void warn(std::string text);
  // True while there is nothing to say: no warning, no notice (notices.h).
  bool said_nothing() const;
  // The lines said so far, each with its "kiv: " and line feed, and forgets them.
  std::string take_text();
  // Writes take_text() to standard error.
  void flush();

 private:
  Voice voice_;
  std::vector<std::string> said_;
};

}  // namespace kiv
