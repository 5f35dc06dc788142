/*
 * Carries a hook from its payload to its exit code, and hands over waiting messages for hooks and
 * commands alike. run_hook reads the payload and calls the body inside finish_hook, which turns an
 * exception into a warning and, unless output was already written, a line of JSON for the user. A
 * body can go from session id to perch to hand-over, whose markup leaves through the caller's
 * `write`. Hooks have to print through write_hook_output: the flag it sets keeps a later failure
 * from adding a second JSON line.
 */
#include "kiv/cli/common.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/visible.h"
#include "kiv/delivery/handover.h"
#include "kiv/delivery/markup.h"
#include "kiv/delivery/tool_shell.h"
#include "kiv/os/os.h"
#include "kiv/sessions/session_lookup.h"
#include "kiv/store/retention.h"
#include "kiv/store/told_once.h"

namespace kiv::commands {

std::string session_of(const HookPayload& payload) {
  // Checked first, so a malformed payload is refused even when KIV_SESSION_ID is set.
  if (payload.problem) throw refused(*payload.problem);
  if (payload.session_id) return *payload.session_id;
  if (auto env = os::get_env("KIV_SESSION_ID"); env && !env->empty()) return *env;
  throw refused("no session id: the payload has none and KIV_SESSION_ID is not set");
}

std::optional<Perch> registered_perch(const Kivery& kivery, const std::string& session_id,
                                      Diagnostics& diagnostics) {
  const SessionLookup lookup = find_agent(kivery, session_id);
  if (lookup.cache_problem) diagnostics.warn(*lookup.cache_problem);
  // The lookup found the agent by reading its info.json: reading it again costs an idle check
  // a tenth of its work.
  auto perch = lookup.agent ? kivery.existing_perch(*lookup.agent) : std::nullopt;
  // Also reached when the lookup named an agent but existing_perch gave no perch for it; both
  // cases get the same warning.
  if (!perch) {
    diagnostics.warn(
        fmt::format("no agent is registered for session '{}'", escape_controls(session_id)));
    return std::nullopt;
  }
  return perch;
}

const char* const kHookFooter =
    "Run by the host, not by hand: reads the host's JSON payload on standard input (its "
    "session_id,\nelse KIV_SESSION_ID), always exits 0.\n";

namespace {

bool hook_output_written = false;

}  // namespace

void write_hook_output(const std::string& json_line) {
  os::write_stdout(json_line);
  // Set only after the write returns: if the write throws, finish_hook still tries to tell the
  // user.
  hook_output_written = true;
}

std::optional<std::string> user_line_once(const HookPayload& payload, std::string_view problem) {
  const std::string event = payload.hook_event_name.value_or("");
  if (event == "Stop" || event == "SubagentStop") return std::nullopt;
  const std::string session =
      payload.session_id.value_or(os::get_env("KIV_SESSION_ID").value_or(""));
  // Stands when locate or tell_once throws, so the event decides below: PostToolUse then yields
  // nullopt, UserPromptSubmit the line.
  Telling telling = Telling::kUnknown;
  try {
    telling = tell_once(Kivery::locate(), session, problem);
  } catch (const std::exception&) {
  }
  const bool tell =
      telling == Telling::kFirst ||
      (telling == Telling::kUnknown && (event == "SessionStart" || event == "UserPromptSubmit"));
  if (!tell) return std::nullopt;
  return "kiv: " + escape_controls(problem);
}

int run_hook(void (*body)(const HookPayload&, Diagnostics&), Host host) {
  Diagnostics diagnostics(Diagnostics::Voice::kHook);
  HookPayload payload;
  return finish_hook(payload, diagnostics, [&] {
    // Read inside the callback so that a failure to read is caught too; finish_hook holds
    // `payload` by reference and sees what was filled in here.
    payload = read_hook_payload(os::read_stdin);
    // Has to follow the read, whose assignment replaces the whole payload.
    payload.host = host;
    body(payload, diagnostics);
  });
}

int finish_hook(const HookPayload& payload, Diagnostics& diagnostics,
                const std::function<void()>& rest) {
  try {
    rest();
  } catch (const std::exception& e) {
    diagnostics.warn(e.what());
    try {
      // Tested before user_line_once, which would otherwise record the problem as told for the
      // session without the user having seen it.
      if (!hook_output_written) {
        if (const auto line = user_line_once(payload, e.what())) {
          write_hook_output(render_user_line(*line));
        }
      }
    } catch (const std::exception&) {
      // The host has gone: the line on standard error is all there is.
    }
  }
  diagnostics.flush();
  return 0;
}

namespace {

std::size_t hand_over_with(const Perch& perch, HandOverLimits limits,
                           const std::function<void(const std::string&)>& write,
                           Diagnostics& diagnostics) {
  limits.retention_seconds = retention_seconds();
  HandOverResult result;
  try {
    result = hand_over(
        perch, unix_now(),
        [&](const std::vector<Message>& messages) {
          write(render_messages(perch.agent(), messages, limits.kiv));
        },
        limits);
  } catch (const SpoolBusy&) {
    // Only a busy spool is reworded here; other exceptions from hand_over pass through unchanged.
    throw failure(fmt::format(
        "messages for {} stay pending: its spool is busy (another kiv has held its lock for over "
        "{} ms); a later hook hands them over",
        perch.agent(), limits.lock_wait_ms));
  }
  // One clause, however many: a hook says at most one thing on standard error.
  if (!result.problems.empty())
    diagnostics.warn(fmt::format("{}", fmt::join(result.problems, "; ")));
  return result.handed;
}

// The markup's commands (the reply hint, a cut message's `show`) are for the model to run.
HandOverLimits limits_for_the_model(int lock_wait_ms) {
  HandOverLimits limits;
  limits.kiv = kiv_command("");
  limits.lock_wait_ms = lock_wait_ms;
  return limits;
}

}  // namespace

std::size_t hand_over_markup(const Perch& perch,
                             const std::function<void(const std::string&)>& write,
                             Diagnostics& diagnostics, std::size_t growth) {
  if (known_idle(perch)) return 0;
  HandOverLimits limits = limits_for_the_model(lock_wait_ms_of(Waiter::kCommand));
  // Dividing up front bounds the escaped output: a limit of 6000 with growth 6 leaves 1000 bytes
  // of markup, at most 6000 once written. `growth` must not be 0.
  limits.max_size /= growth;
  return hand_over_with(perch, std::move(limits), write, diagnostics);
}

// When known_idle holds, `write` is not called, so `before` is not printed either; a caller that
// needs it regardless must look at the returned 0.
std::size_t hand_over_context(const Perch& perch,
                              const std::function<void(const std::string&)>& write,
                              Diagnostics& diagnostics, std::string_view before,
                              const ContextCap& cap) {
  // The idle check after most tool uses, before the limits: it needs none of them, and working
  // out kiv's own path and the lock wait for them costs system calls.
  if (known_idle(perch)) return 0;
  HandOverLimits limits = limits_for_the_model(lock_wait_ms_of(Waiter::kHook));
  limits.measure = cap.measure;
  const std::size_t taken = text_size(before, cap.measure);
  // `before` is measured in the cap's own unit and taken off first: a cap of 10000 with 1200 taken
  // leaves 8800. When `before` alone fills the cap the limit is 0, as the unsigned subtraction
  // would wrap to a huge one.
  limits.max_size = cap.size > taken ? cap.size - taken : 0;
  return hand_over_with(
      perch, std::move(limits),
      [&](const std::string& markup) { write(std::string(before) + markup); }, diagnostics);
}

}  // namespace kiv::commands
