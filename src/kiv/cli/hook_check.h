#pragma once
// hook-check in steps, so that a check begun before main (main.cpp) can answer an idle one by
// itself and leave anything else to main: check() runs perch_to_check(), then check_perch().
#include <optional>

#include "kiv/base/diagnostics.h"
#include "kiv/delivery/hook_io.h"
#include "kiv/store/perch.h"

namespace kiv::commands {

// The perch the check is about; nullopt when there is nothing to do: a subagent's tool call, or
// no agent registered for the session (said in `diagnostics`). Throws what the lookup throws.
std::optional<Perch> perch_to_check(const HookPayload& payload, Diagnostics& diagnostics);
// True when check_perch() would change and say nothing: no idle marker to take away, an event
// whose output carries context, and nothing waiting (known_idle, handover.h). Never throws:
// anything in doubt is false.
bool nothing_to_check(const HookPayload& payload, const Perch& perch);
// The rest: the agent marked busy, and what waits handed over as the hook's output.
void check_perch(const HookPayload& payload, const Perch& perch, Diagnostics& diagnostics);

}  // namespace kiv::commands
