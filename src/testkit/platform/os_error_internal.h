#pragma once
// What each platform supplies to OsError: the portable kind and the message of a native code.
#include <string>

namespace testkit::detail {

// A short portable category name for a native error code ("NotFound", ..., "Other").
const char* os_error_kind(int code) noexcept;
// The system's message for a native error code; safe to call from any thread.
std::string os_error_text(int code);

}  // namespace testkit::detail
