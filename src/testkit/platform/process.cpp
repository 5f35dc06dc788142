#include <algorithm>
#include <cctype>
#include <string_view>

#include "testkit/platform/os_error.h"
#include "testkit/platform/process_internal.h"

namespace testkit::detail {
namespace {

bool same_name(std::string_view a, std::string_view b, EnvNames names) {
  if (names == EnvNames::CaseSensitive) return a == b;
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string_view name_of(std::string_view entry) {
  // Skip the first character: Windows keeps hidden entries such as "=C:=C:\dir".
  const std::size_t eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

[[noreturn]] void reject(const std::string& what) {
  throw OsError("InvalidInput", 0, what);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& overrides, EnvNames names) {
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    const auto existing = std::ranges::find_if(
        inherited, [&](const std::string& e) { return same_name(name_of(e), name, names); });
    if (existing != inherited.end()) {
      *existing = std::move(entry);
    } else {
      inherited.push_back(std::move(entry));
    }
  }
  return inherited;
}

void validate_spec(const ChildSpec& spec) {
  const std::string program = spec.program.string();
  if (program.empty()) reject("spawning a child: the program path is empty");
  if (has_nul(program)) reject("spawning a child: the program path contains a NUL byte");
  for (const std::string& arg : spec.args) {
    if (has_nul(arg)) reject("spawning " + program + ": an argument contains a NUL byte");
  }
  for (const auto& [name, value] : spec.env_overrides) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      reject("spawning " + program + ": invalid environment variable name '" + name + "'");
    }
    if (has_nul(value)) {
      reject("spawning " + program + ": the value of " + name + " contains a NUL byte");
    }
  }
  if (spec.working_dir && has_nul(spec.working_dir->string())) {
    reject("spawning " + program + ": the working directory contains a NUL byte");
  }
}

}  // namespace testkit::detail

namespace testkit {

Child::Impl& Child::checked_impl() const {
  if (!impl_) throw OsError("InvalidInput", 0, "using a child process that was moved away");
  return *impl_;
}

}  // namespace testkit
