#pragma once
// What each platform supplies to OsError: the portable kind and the message of a native code.
#include <string>
#include <system_error>

#include "testkit/platform/os_error.h"

namespace testkit::detail {

// A short portable category name for a native error code ("NotFound", ..., "Other").
const char* os_error_kind(int code) noexcept;
// The system's message for a native error code; safe to call from any thread.
std::string os_error_text(int code);
// The kind of an errno value: std::filesystem reports some failures in std::generic_category,
// which on Windows is not the native numbering.
const char* generic_error_kind(int value) noexcept;

// The OsError for a std::error_code of either category.
OsError os_error_from(const std::error_code& ec, const std::string& context);

}  // namespace testkit::detail
