#include "kiv/cli/common.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/notices.h"
#include "kiv/base/visible.h"
#include "kiv/delivery/handover.h"
#include "kiv/delivery/markup.h"
#include "kiv/os/os.h"
#include "kiv/sessions/session.h"
#include "kiv/store/retention.h"
#include "kiv/store/told_once.h"

namespace kiv::commands {

void warn(std::string_view message) { fmt::print(stderr, "kiv: {}\n", escape_controls(message)); }

HookPayload read_payload_from_stdin() { return read_hook_payload(os::read_stdin); }

std::string session_of(const HookPayload& payload) {
  if (payload.problem) throw refused(*payload.problem);
  if (payload.session_id) return *payload.session_id;
  if (auto env = os::get_env("KIV_SESSION_ID"); env && !env->empty()) return *env;
  throw refused("no session id: the payload has none and KIV_SESSION_ID is not set");
}

namespace {

std::string no_agent_for(const std::string& session_id) {
  return fmt::format("no agent is registered for session '{}'", escape_controls(session_id));
}

// A hook's one line: its problem first, then what else the run has to say.
void warn_with_notices(const std::string& problem) {
  if (const auto notices = take_notices()) {
    warn(fmt::format("{} (also: {})", problem, *notices));
  } else {
    warn(problem);
  }
}

std::optional<Perch> lookup_perch(const Kivery& kivery, const std::string& session_id) {
  const SessionLookup lookup = find_agent(kivery, session_id);
  if (lookup.cache_problem) warn(*lookup.cache_problem);
  if (!lookup.agent) return std::nullopt;
  Perch perch = kivery.perch(*lookup.agent);
  check_perch(perch);
  return perch;
}

}  // namespace

Perch perch_for_session(const Kivery& kivery, const std::string& session_id) {
  if (auto perch = lookup_perch(kivery, session_id)) return *std::move(perch);
  throw refused(no_agent_for(session_id));
}

std::optional<Perch> registered_perch(const Kivery& kivery, const std::string& session_id) {
  auto perch = lookup_perch(kivery, session_id);
  if (!perch) warn_with_notices(no_agent_for(session_id));
  return perch;
}

void HookOutput::write(const std::string& json_line) {
  os::write_stdout(json_line);
  written_ = true;
}

std::optional<std::string> user_line_once(const HookPayload& payload, std::string_view problem) {
  const std::string event = payload.hook_event_name.value_or("");
  if (event == "Stop" || event == "SubagentStop") return std::nullopt;
  const std::string session =
      payload.session_id.value_or(os::get_env("KIV_SESSION_ID").value_or(""));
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

int run_hook(const std::function<void(const HookPayload&, HookOutput&)>& body, bool may_tell_user) {
  HookPayload payload;
  HookOutput output;
  std::optional<std::string> problem;
  try {
    payload = read_payload_from_stdin();
    body(payload, output);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem) {
    warn_with_notices(*problem);
    if (may_tell_user && !output.written()) {
      try {
        if (const auto line = user_line_once(payload, *problem)) {
          output.write(render_user_line(*line));
        }
      } catch (const std::exception&) {
        // The host has gone: the line on standard error is all there is.
      }
    }
  } else {
    print_notices();
  }
  return 0;
}

void print_notices() {
  if (const auto notices = take_notices()) warn(*notices);
}

std::size_t hand_over_markup(const Perch& perch,
                             const std::function<void(const std::string&)>& write,
                             int lock_wait_ms) {
  HandOverLimits limits;
  limits.retention_seconds = retention_seconds();
  limits.lock_wait_ms = lock_wait_ms;
  HandOverResult result;
  try {
    result = hand_over(
        perch, unix_now(),
        [&](const std::vector<Message>& messages) {
          write(render_messages(perch.agent(), messages));
        },
        limits);
  } catch (const SpoolBusy&) {
    throw failure(fmt::format(
        "messages for {} stay pending: its spool is busy (another kiv has held its lock for over "
        "{} ms); a later hook hands them over",
        perch.agent(), lock_wait_ms));
  }
  // One line, however many: a hook says at most one thing on standard error.
  if (!result.problems.empty()) warn(fmt::format("{}", fmt::join(result.problems, "; ")));
  return result.handed;
}

}  // namespace kiv::commands
