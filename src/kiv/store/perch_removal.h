#pragma once
// Taking a perch away: its directory with everything in it. What names the agent elsewhere (the
// session cache) is the caller's to tidy (remove_agent of sessions/registration.h).
#include <cstdint>

#include "kiv/store/perch.h"

namespace kiv {

struct PerchRemoval {
  bool removed = false;
  std::int64_t waiting = 0;  // when not removed: the messages that wait
};

// Unless `force`, refuses (removed false) while messages wait, counting once more after the
// perch is moved out of the kivery's names, so a message that arrives meanwhile is not lost; the
// perch then goes back. Throws kiv::Error, for instance when the spool cannot be read and
// `force` is not given.
PerchRemoval remove_perch(const Kivery& kivery, const Perch& perch, bool force, std::int64_t now);

}  // namespace kiv
