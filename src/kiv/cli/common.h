#pragma once
// What the commands share: the hooks' payload and agent lookup, never failing the host, and
// handing over as markup.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/delivery/hook_io.h"
#include "kiv/store/perch.h"
#include "kiv/store/spool.h"

namespace kiv::commands {

// "kiv: <message>" on standard error, one line: control bytes of outside text are escaped.
void warn(std::string_view message);

// Reads the whole payload from standard input.
HookPayload read_payload_from_stdin();
// The payload's session id, else KIV_SESSION_ID. Throws a refusal when there is none, or when
// the payload was malformed.
std::string session_of(const HookPayload& payload);
// The perch of the agent registered for the session. Throws a refusal when there is none.
Perch perch_for_session(const Kivery& kivery, const std::string& session_id);
// The same for the hooks, without the throw: sessions that run no kiv agent come here on every
// tool call, and a static kiv's first exception costs more than the whole lookup (the unwinder
// sorts every frame entry of the binary). None found is said on standard error.
std::optional<Perch> registered_perch(const Kivery& kivery, const std::string& session_id);

// What a hook hands the host on standard output: one JSON line at most.
class HookOutput {
 public:
  void write(const std::string& json_line);
  bool written() const { return written_; }

 private:
  bool written_ = false;
};

// Runs a hook body on the payload read from standard input: every failure becomes one
// diagnostic line, which also carries the run's notices (notices.h), and, the first time in
// the session and when the body wrote nothing yet, the hook's JSON line telling the user (see
// user_line_once). The result is always 0.
// `may_tell_user` false: the hook's output must stay empty (Stop, whose output some hosts take
// nothing but decisions from).
int run_hook(const std::function<void(const HookPayload&, HookOutput&)>& body,
             bool may_tell_user = true);

// "kiv: <problem>" for the host's systemMessage, which the user sees (stderr only reaches the
// host's debug log), when the problem has not been told in the payload's session yet; nullopt
// when it has, and on Stop, whose output some hosts take nothing but decisions from. Where
// nothing can be remembered (a kivery refused or unwritable), it is told when a session or a
// prompt starts, never on a tool call.
std::optional<std::string> user_line_once(const HookPayload& payload, std::string_view problem);
// The run's notices, if any, as one "kiv: " line (for the commands that are no hook).
void print_notices();

// Hands over what waits (see handover.h), passing the markup of the batch to `write`.
// Problems after the hand-over are reported as diagnostics. Returns how many were handed.
// A spool locked by another process for all of `lock_wait_ms` leaves everything pending and
// throws kiv::Error saying so.
std::size_t hand_over_markup(const Perch& perch,
                             const std::function<void(const std::string&)>& write,
                             int lock_wait_ms = kBusyTimeoutMs);

}  // namespace kiv::commands
