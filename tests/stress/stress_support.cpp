/*
 * Builds the sandbox homes the stress tests run kiv in, and reads its answers back. The layout and
 * environment made by make_agent_home_in are what AgentHome::kiv later runs with, while seed_rows
 * writes to a spool directly, without going through kiv. On the way back, handed_over_bodies
 * checks the JSON envelope and leaves the markup inside to message_bodies.
 */
#include "stress_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kiv/store/spool.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace stress {

std::string AgentHome::payload() const {
  return fmt::format("{{\"session_id\":\"{}\",\"hook_event_name\":\"PostToolUse\"}}", session);
}

kiv::testing::ProgramRun AgentHome::kiv(const std::vector<std::string>& args,
                                        std::string_view input) const {
  return kiv::testing::run_program(kiv::testing::kiv_executable(), args, env, input);
}

// The directory is moved in last, after the paths were built from it, so it lives as long as the
// returned home.
AgentHome make_agent_home(const std::string& agent, const std::string& session) {
  testkit::TempDir dir = testkit::TempDir::create();
  AgentHome made = make_agent_home_in(dir.path(), agent, session);
  made.owned = std::move(dir);
  return made;
}

AgentHome make_agent_home_in(const std::filesystem::path& dir, const std::string& agent,
                             const std::string& session) {
  // Perch and environment start empty because lay_perch needs the finished kivery path.
  AgentHome made{std::nullopt, dir, dir / ".qel" / "kivery", {}, session, {}};
  made.perch = kiv::testing::lay_perch(made.kivery, agent, session, 1);
  made.env = kiv::testing::kiv_environment(dir, dir / ".qel", {{"KIV_SESSION_ID", session}});
  return made;
}

// Works on raw text, so output cut short still yields its complete elements. A body that is empty
// or holds any other character is left out without an error.
std::vector<std::string> message_bodies(std::string_view text) {
  constexpr std::string_view kOpen = "<message ";
  constexpr std::string_view kClose = "</message>";
  const auto is_token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  std::vector<std::string> bodies;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at)) {
    const std::size_t first = text.find('>', at);
    if (first == std::string_view::npos) break;
    const std::size_t last = text.find(kClose, first);
    if (last == std::string_view::npos) break;  // cut off by a kill
    const std::string_view body = text.substr(first + 1, last - first - 1);
    if (!body.empty() && std::all_of(body.begin(), body.end(), is_token)) bodies.emplace_back(body);
    at = last + kClose.size();
  }
  return bodies;
}

std::vector<std::string> handed_over_bodies(const std::string& hook_output) {
  if (hook_output.empty() || hook_output.back() != '\n') {
    throw std::runtime_error("hook output does not end its line");
  }
  const auto json = nlohmann::json::parse(hook_output, nullptr, /*allow_exceptions=*/false);
  // The checks run from the outside in and stop at the first failure, so no index touches a key
  // that is absent.
  if (!json.is_object() || json.size() != 1 || !json.contains("hookSpecificOutput") ||
      !json["hookSpecificOutput"].contains("additionalContext") ||
      !json["hookSpecificOutput"]["additionalContext"].is_string()) {
    throw std::runtime_error("not a hook output object: " + hook_output.substr(0, 200));
  }
  return message_bodies(json["hookSpecificOutput"]["additionalContext"].get<std::string>());
}

void seed_rows(const std::filesystem::path& spool, const std::vector<std::string>& bodies) {
  SQLite::Database db(spool, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kiv::kBusyTimeoutMs);
  db.exec(kiv::kCreateMessagesTable);
  // A transaction that is not committed rolls back on destruction, so a failed insert leaves none
  // of the rows.
  SQLite::Transaction txn(db);
  SQLite::Statement insert(
      db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    insert.bind(1, "stress");
    insert.bind(2, bodies[i]);
    insert.bind(3, static_cast<std::int64_t>(i));
    insert.exec();
    // A statement that has run must be reset before it can be bound again.
    insert.reset();
  }
  txn.commit();
}

}  // namespace stress
