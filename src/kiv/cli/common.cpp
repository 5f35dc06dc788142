#include "kiv/cli/common.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/notices.h"
#include "kiv/base/visible.h"
#include "kiv/delivery/handover.h"
#include "kiv/delivery/host_cap.h"
#include "kiv/delivery/markup.h"
#include "kiv/delivery/tool_shell.h"
#include "kiv/os/os.h"
#include "kiv/sessions/session.h"
#include "kiv/store/retention.h"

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

int run_hook(const std::function<void()>& body) {
  std::optional<std::string> problem;
  try {
    body();
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem) {
    warn_with_notices(*problem);
  } else {
    print_notices();
  }
  return 0;
}

void print_notices() {
  if (const auto notices = take_notices()) warn(*notices);
}

namespace {

std::size_t hand_over_with(const Perch& perch, HandOverLimits limits,
                           const std::function<void(const std::string&)>& write) {
  limits.retention_seconds = retention_seconds();
  const HandOverResult result = hand_over(
      perch, unix_now(),
      [&](const std::vector<Message>& messages) {
        write(render_messages(perch.agent(), messages, limits.kiv));
      },
      limits);
  // One line, however many: a hook says at most one thing on standard error.
  if (!result.problems.empty()) warn(fmt::format("{}", fmt::join(result.problems, "; ")));
  return result.handed;
}

// The markup's commands (the reply hint, a cut message's `show`) are for the model to run.
HandOverLimits limits_for_the_model() {
  HandOverLimits limits;
  limits.kiv = kiv_command("");
  return limits;
}

}  // namespace

std::size_t hand_over_markup(const Perch& perch,
                             const std::function<void(const std::string&)>& write) {
  return hand_over_with(perch, limits_for_the_model(), write);
}

std::size_t hand_over_context(const Perch& perch,
                              const std::function<void(const std::string&)>& write,
                              std::string_view before, const ContextCap& cap) {
  HandOverLimits limits = limits_for_the_model();
  limits.measure = cap.measure;
  const std::size_t taken = text_size(before, cap.measure);
  limits.max_size = cap.size > taken ? cap.size - taken : 0;
  return hand_over_with(perch, std::move(limits),
                        [&](const std::string& markup) { write(std::string(before) + markup); });
}

}  // namespace kiv::commands
