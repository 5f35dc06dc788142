#pragma once
// The checks a scenario makes. A failed check throws Failure, carrying the message and where the
// check stands; the runner catches it. Any other exception is reported as unexpected.
//
//   CHECK(cond)                      "assertion failed: <cond as written>"
//   CHECK_MSG(cond, fmt, args...)    the message, placeholders filled by fmt
//   CHECK_EQ(left, right)            "assertion `left == right` failed" and both values
//   CHECK_EQ_MSG(left, right, fmt, args...)   the message and both values
//   testkit::step("writing x", [&] { ... })   a fixture step: any error ends the scenario with
//                                    "failed step: writing x: <error description>"
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

namespace testkit {

class Failure : public std::exception {
 public:
  Failure(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

[[noreturn]] inline void fail(std::string message,
                              std::source_location location = std::source_location::current()) {
  throw Failure(std::move(message), location);
}

// The equality report: the message (when there is one) and both values, each on its own line.
template <typename L, typename R>
std::string equality_report(const std::string& message, const L& left, const R& right) {
  std::string head = message.empty() ? std::string("assertion `left == right` failed") : message;
  return fmt::format("{}\n  left: {}\n right: {}", head, left, right);
}

// The description of whatever a failed step threw: by the describers a suite registered, in the
// order registered, then OsError's own, then what() of any std::exception.
std::string describe_current_exception();

// Says how to describe the exception in flight when it is of the describer's type, and nullopt
// otherwise; call it only from inside a catch handler.
using ExceptionDescriber = std::function<std::optional<std::string>()>;
// Registers a describer for a suite's own exception types. Register before the run starts (from
// main or a static initialiser): the runner's threads read the list without a lock.
void register_exception_describer(ExceptionDescriber describer);

// The usual describer: one exception type and the function that describes it.
template <typename E>
void describe_exceptions_of_type(std::string (*describe)(const E&)) {
  register_exception_describer([describe]() -> std::optional<std::string> {
    try {
      throw;
    } catch (const E& e) {
      return describe(e);
    } catch (...) {
      return std::nullopt;
    }
  });
}

// Runs one fixture step; any exception ends the scenario with a message naming the step.
template <typename F>
decltype(auto) step(std::string_view what, F&& f,
                    std::source_location location = std::source_location::current()) {
  try {
    return std::forward<F>(f)();
  } catch (const Failure&) {
    throw;
  } catch (...) {
    throw Failure(fmt::format("failed step: {}: {}", what, describe_current_exception()), location);
  }
}

}  // namespace testkit

#define CHECK(cond)                                                    \
  ((cond) ? void()                                                     \
          : ::testkit::fail(std::string("assertion failed: ") + #cond, \
                            std::source_location::current()))

#define CHECK_MSG(cond, ...) \
  ((cond) ? void() : ::testkit::fail(::fmt::format(__VA_ARGS__), std::source_location::current()))

#define CHECK_EQ(left, right) CHECK_EQ_IMPL(left, right, std::string())

#define CHECK_EQ_MSG(left, right, ...) CHECK_EQ_IMPL(left, right, ::fmt::format(__VA_ARGS__))

#define CHECK_EQ_IMPL(left, right, message)                                             \
  do {                                                                                  \
    const auto& testkit_left = (left);                                                  \
    const auto& testkit_right = (right);                                                \
    if (!(testkit_left == testkit_right)) {                                             \
      ::testkit::fail(::testkit::equality_report(message, testkit_left, testkit_right), \
                      std::source_location::current());                                 \
    }                                                                                   \
  } while (false)
