#pragma once
// Facts about the running process itself, and the environment its children inherit.
#include <cstdint>
#include <optional>
#include <string>

namespace testkit {

// The id of the running process.
std::uint32_t current_process_id() noexcept;

// The id of the process that started this one (POSIX: the current parent, which is init or a
// subreaper once the starter has exited). Throws OsError when the system cannot say.
std::uint32_t parent_process_id();

// How many processors this process may run on (POSIX: its affinity mask, so `taskset` counts);
// at least 1.
unsigned usable_cores() noexcept;

// Sets (or, given no value, removes) a variable of this process, seen by getenv and inherited
// by children started afterwards. Not safe while other threads read the environment. Throws
// OsError (InvalidInput for a name that is empty or holds '=').
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace testkit
