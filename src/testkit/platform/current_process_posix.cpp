#include <unistd.h>

#include <cstdlib>

#include "testkit/platform/current_process.h"
#include "testkit/platform/os_error.h"

namespace testkit {

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t parent_process_id() { return static_cast<std::uint32_t>(::getppid()); }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    throw OsError("InvalidInput", 0, "setting environment variable '" + name + "': invalid name");
  }
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw OsError::last("setting environment variable " + name);
}

}  // namespace testkit
