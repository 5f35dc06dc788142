// kiv list: every registered agent with its session, state, waiting messages and liveness.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/leftovers.h"
#include "kiv/store/perch.h"
#include "kiv/store/waiting.h"

namespace kiv::commands {
namespace {

struct ListArgs {
  bool json = false;
};

// One line of the listing, gathered in full before anything is printed, so that the JSON and the
// table show the same facts. `error` is filled only when `pending` is nullopt.
struct AgentRow {
  std::string name;
  std::string session_id;
  std::string host;  // empty: unknown
  bool idle = false;
  std::optional<std::int64_t> pending;  // nullopt: the spool could not be read
  bool alive = false;
  std::string error;  // why pending is unknown
};

// Each row is an object on its own line, with no array around them, so an empty list prints
// nothing at all.
void print_json(const std::vector<AgentRow>& rows) {
  for (const auto& row : rows) {
    nlohmann::ordered_json json;
    json["name"] = row.name;
    json["session_id"] = row.session_id;
    if (!row.host.empty()) json["host"] = row.host;  // absent when unknown
    json["state"] = row.idle ? "idle" : "busy";
    // An unknown count is null, never a number a script could add up.
    json["pending"] = row.pending ? nlohmann::ordered_json(*row.pending) : nullptr;
    json["alive"] = row.alive;
    if (!row.pending) json["error"] = row.error;
    // An indent of -1 keeps the object on one line. The replace handler puts a substitute
    // character where a session id or host holds invalid UTF-8; the default handler would throw
    // and cut the listing short.
    fmt::print("{}\n", json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void print_table(const std::vector<AgentRow>& rows) {
  if (rows.empty()) {
    fmt::print("no agents registered\n");
    return;
  }
  // A session id is outside text, and so is a host name read from info.json.
  std::vector<std::string> sessions;
  std::vector<std::string> hosts;
  // The widths start at the lengths of the headings NAME (4) and SESSION (7) and only grow: a
  // six-letter name makes the first column 6 wide, a two-letter one leaves it at 4.
  std::size_t name_width = 4;
  std::size_t session_width = 7;
  for (const auto& row : rows) {
    // Escaped before it is measured, since escaping can lengthen the text and the column must fit
    // what is printed. `sessions` and `hosts` stay index for index with `rows`.
    sessions.push_back(escape_controls(row.session_id));
    hosts.push_back(row.host.empty() ? "-" : escape_controls(row.host));
    name_width = std::max(name_width, row.name.size());
    session_width = std::max(session_width, sessions.back().size());
  }
  // HOST comes last, so the columns before it stay where scripts read them.
  const auto line = [&](std::string_view name, std::string_view session, std::string_view state,
                        std::string_view pending, std::string_view alive, std::string_view host) {
    // Each nested {} takes its width from the argument after the value, so `name_width` must
    // follow `name` and `session_width` must follow `session`.
    fmt::print("{:<{}}  {:<{}}  {:<5}  {:>7}  {:<5}  {}\n", name, name_width, session,
               session_width, state, pending, alive, host);
  };
  line("NAME", "SESSION", "STATE", "PENDING", "ALIVE", "HOST");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AgentRow& row = rows[i];
    line(row.name, sessions[i], row.idle ? "idle" : "busy",
         row.pending ? std::to_string(*row.pending) : "?", row.alive ? "yes" : "no", hosts[i]);
  }
}

// Builds a row for each registered agent, then prints them in one go. An agent that cannot be read
// does not stop the others: it costs a warning and the exit status.
int run_list(const ListArgs& args, Diagnostics& diagnostics) {
  const Kivery kivery = Kivery::locate();
  sweep_leftovers(kivery);
  // Read once, so that every agent's messages are counted against the same moment.
  const std::int64_t now = unix_now();
  std::vector<AgentRow> rows;
  bool complete = true;
  for (const auto& name : kivery.agents()) {
    std::optional<Agent> agent;
    try {
      agent = kivery.registered_agent(name);
    } catch (const Error& e) {
      // Without a registration there is no session or host to show, so this agent gets no row,
      // only the warning.
      diagnostics.warn(e.what());
      complete = false;
      continue;
    }
    if (!agent) continue;  // a directory without a registration
    const Perch& perch = agent->perch;
    // Filled by position, in the order AgentRow declares its fields; a field added or moved there
    // must be matched here. `pending` starts unknown and gets a number only if the count succeeds.
    AgentRow row{name,
                 agent->info.session_id,
                 agent->info.host,
                 path_exists(perch.idle_marker()),
                 std::nullopt,
                 owner_alive(agent->info),
                 {}};
    try {
      row.pending = count_waiting(perch, now);
    } catch (const Error& e) {
      // Unlike a failed registration, a failed count keeps the row: the rest of it is still true,
      // and the reason goes along in `error`.
      diagnostics.warn(e.what());
      row.error = e.what();
      complete = false;
    }
    rows.push_back(std::move(row));
  }
  if (args.json) {
    print_json(rows);
  } else {
    print_table(rows);
  }
  // A partial listing is still printed, but the status tells a script that something was left out
  // or unknown.
  return complete ? 0 : static_cast<int>(ExitCode::kFailure);
}

}  // namespace

Command list_command() {
  Command command{
      "list", "Show every registered agent",
      R"(STATE    busy: the agent is at work (a prompt or tool use since it last stopped);
         idle: its turn has ended (the host's Stop hook ran), it sees messages on its next turn
PENDING  messages waiting for it, in its spool and inbox; ? when its spool cannot be read (the
         exit status is then 2, and kiv reset-spool NAME sets a damaged spool aside)
ALIVE    yes while the process that registered it (the host session) runs; no: its session has
         ended, messages wait until it registers again, and kiv prune may remove it
HOST     the assistant its session runs in (claude, codex, gemini, qwen); - when registered by hand
)"};
  command.declare = [](CLI::App& app) -> Run {
    // Shared because the parser writes the flag through this pointer after this function has
    // returned; the returned lambda holds the copy that keeps it alive until the run.
    auto args = std::make_shared<ListArgs>();
    app.add_flag("--json", args->json,
                 "One JSON object per line: name, session_id, state, pending (null when unknown, "
                 "with error), alive, host (when known)");
    return [args](Diagnostics& diagnostics) { return run_list(*args, diagnostics); };
  };
  return command;
}

}  // namespace kiv::commands
