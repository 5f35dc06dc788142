/*
 * Answers questions about the process through direct system calls and changes its environment
 * through the C library. Nothing is cached, so each call sees the current state.
 */
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testkit/platform/current_process.h"
#include "testkit/platform/os_error.h"

namespace testkit {

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t parent_process_id() { return static_cast<std::uint32_t>(::getppid()); }

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t; the count below then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned online = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it cannot tell.
  return online > 0 ? online : 1;
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    // Code 0, as no system call has failed.
    throw OsError("InvalidInput", 0, "setting environment variable '" + name + "': invalid name");
  }
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw OsError::last("setting environment variable " + name);
}

}  // namespace testkit
