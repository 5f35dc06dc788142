#pragma once
// The platform-neutral parts of starting a child, shared by each platform's Child.
#include <string>
#include <utility>
#include <vector>

#include "testkit/platform/process.h"

namespace testkit::detail {

// Whether environment names differ by case (POSIX) or not (Windows).
enum class EnvNames { CaseSensitive, CaseInsensitive };

// `inherited` as NAME=VALUE entries with each override applied in order: an entry of the same
// name is replaced where it stands, otherwise the override is appended.
std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& overrides, EnvNames names);

// Rejects what no platform can pass to a child: NUL bytes, an empty program, empty names or
// names containing '='. Throws OsError (InvalidInput).
void validate_spec(const ChildSpec& spec);

}  // namespace testkit::detail
