#include "stress_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "kiv/spool.h"
#include "kiv/test_support.h"

namespace stress {

std::string AgentHome::payload() const {
  return fmt::format("{{\"session_id\":\"{}\",\"hook_event_name\":\"PostToolUse\"}}", session);
}

AgentHome make_agent_home(const std::string& agent, const std::string& session) {
  testkit::TempDir dir = testkit::TempDir::create();
  AgentHome made = make_agent_home_in(dir.path(), agent, session);
  made.owned = std::move(dir);
  return made;
}

AgentHome make_agent_home_in(const std::filesystem::path& dir, const std::string& agent,
                             const std::string& session) {
  AgentHome made{std::nullopt, dir, dir / ".qel" / "kivery", {}, session, {}};
  made.perch = kiv::testing::lay_perch(made.kivery, agent, session, 1);
  made.env = {{"HOME", dir.string()},
              {"USERPROFILE", dir.string()},
              {"QEL_HOME", (dir / ".qel").string()},
              {"KIV_SESSION_ID", session}};
  return made;
}

std::vector<std::string> message_bodies(std::string_view text) {
  static const std::regex kBody(R"(<message [^>]*>([A-Za-z0-9-]+)</message>)");
  std::vector<std::string> bodies;
  const std::string copy(text);
  for (std::sregex_iterator it(copy.begin(), copy.end(), kBody), end; it != end; ++it) {
    bodies.push_back((*it)[1].str());
  }
  return bodies;
}

std::vector<std::string> handed_over_bodies(const std::string& hook_output) {
  if (hook_output.empty() || hook_output.back() != '\n') {
    throw std::runtime_error("hook output does not end its line");
  }
  const auto json = nlohmann::json::parse(hook_output, nullptr, /*allow_exceptions=*/false);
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
  SQLite::Transaction txn(db);
  SQLite::Statement insert(
      db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    insert.bind(1, "stress");
    insert.bind(2, bodies[i]);
    insert.bind(3, static_cast<std::int64_t>(i));
    insert.exec();
    insert.reset();
  }
  txn.commit();
}

}  // namespace stress
