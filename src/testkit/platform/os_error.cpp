/*
 * Turns a native code or a std::error_code into an OsError: the system's text is looked up, the
 * context goes in front of it, and the constructor composes what() from kind, text and code.
 */
#include "testkit/platform/os_error.h"

#include <fmt/format.h>

#include "testkit/platform/os_error_internal.h"

namespace testkit {
namespace {

std::string describe_error(const std::string& kind, int code, const std::string& text) {
  if (code == 0) return fmt::format("{}: {}", kind, text);
  return fmt::format("{}: {} (os error {})", kind, text, code);
}

}  // namespace

// The base class is initialised before the members, so describe_error reads kind and text while
// they still hold their values.
OsError::OsError(std::string kind, int code, std::string text)
    : std::runtime_error(describe_error(kind, code, text)),
      kind_(std::move(kind)),
      code_(code),
      text_(std::move(text)) {}

OsError OsError::from_code(int code, const std::string& context) {
  std::string text = detail::os_error_text(code);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return OsError(detail::os_error_kind(code), code, std::move(text));
}

namespace detail {

OsError os_error_from(const std::error_code& ec, const std::string& context) {
  // Outside the generic category the value is taken as a native code; a generic one is an errno
  // value and needs its own kind table and message.
  if (ec.category() != std::generic_category()) return OsError::from_code(ec.value(), context);
  std::string text = ec.message();
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return OsError(generic_error_kind(ec.value()), ec.value(), std::move(text));
}

}  // namespace detail
}  // namespace testkit
