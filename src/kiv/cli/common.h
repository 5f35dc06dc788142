#pragma once
// What the commands share: the hooks' payload and agent lookup, never failing the host, and
// handing over as markup.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/diagnostics.h"
#include "kiv/delivery/hook_io.h"
#include "kiv/delivery/host_cap.h"
#include "kiv/store/lock_wait.h"
#include "kiv/store/perch.h"
#include "kiv/store/spool.h"

namespace kiv::commands {

// The payload's session id, else KIV_SESSION_ID. Throws a refusal when there is none, or when
// the payload was malformed.
std::string session_of(const HookPayload& payload);
// The perch of the agent registered for the session, for the hooks. It throws nothing when there
// is none: sessions that run no kiv agent come here on every tool call, and a static kiv's first
// exception costs more than the whole lookup (the unwinder sorts every frame entry of the
// binary). None found is said through `diagnostics`.
std::optional<Perch> registered_perch(const Kivery& kivery, const std::string& session_id,
                                      Diagnostics& diagnostics);

// The help footer of every hook.
extern const char* const kHookFooter;
// Runs a hook body on the payload read from standard input, with Diagnostics of its own that
// speak in one line: every failure is caught and said there, and, the first time in the session
// and when the body wrote no output yet, in the hook's JSON for the user (user_line_once). The
// result is always 0.
int run_hook(void (*body)(const HookPayload&, Diagnostics&), Host host = kDefaultHost);
// The same for a hook begun already, whose payload has been read (a hook-check begun before
// main: main.cpp): `rest` runs what is left of it, and what it throws is said as run_hook says
// a failure. Always 0.
int finish_hook(const HookPayload& payload, Diagnostics& diagnostics,
                const std::function<void()>& rest);

// Writes a hook's one JSON line to standard output (then run_hook adds none of its own).
void write_hook_output(const std::string& json_line);

// "kiv: <problem>" for the host's systemMessage, which the user sees (stderr only reaches the
// host's debug log), when the problem has not been told in the payload's session yet; nullopt
// when it has, and on Stop, whose output some hosts take nothing but decisions from. Where
// nothing can be remembered (a kivery refused or unwritable), it is told when a session or a
// prompt starts, never on a tool call.
std::optional<std::string> user_line_once(const HookPayload& payload, std::string_view problem);

// Hands over what waits (see handover.h), passing the markup of the batch to `write`.
// Problems after the hand-over are reported as diagnostics. Returns how many were handed.
// `growth`: the most `write` makes of one byte of markup (escapes), so that what it prints stays
// within the hand-over's bound.
// A spool locked by another process for all of a command's lock wait (lock_wait.h) leaves
// everything pending and throws kiv::Error saying so.
std::size_t hand_over_markup(const Perch& perch,
                             const std::function<void(const std::string&)>& write,
                             Diagnostics& diagnostics, std::size_t growth = 1);
// The same for a hook's context: `write` gets `before` and the markup, which together stay
// within what the host keeps of a context (host_cap.h); the rest waits for the next hooks. The
// lock wait is a hook's.
std::size_t hand_over_context(const Perch& perch,
                              const std::function<void(const std::string&)>& write,
                              Diagnostics& diagnostics, std::string_view before = {},
                              const ContextCap& cap = kHostCap);

}  // namespace kiv::commands
