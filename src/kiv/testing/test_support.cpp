/*
 * Builds perches, spools and inbox files directly on disk, runs programs, and reads results back.
 * The spool helpers open their own SQLite connection and close it on return, so no handle or lock
 * of theirs remains when a program under test starts. File and process work goes through testkit.
 */
#include "kiv/testing/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kiv/store/spool.h"
#include "testkit/platform/files.h"
#include "testkit/platform/process.h"

namespace kiv::testing {

std::filesystem::path lay_perch(const std::filesystem::path& kivery, const std::string& agent,
                                const std::string& session_id, std::int64_t pid) {
  auto perch = kivery / agent;
  std::filesystem::create_directories(perch / "inbox");
  // As kiv keeps them, so a run meets no directory to make private (and says nothing of it).
  for (const auto& dir : {kivery.parent_path(), kivery, perch, perch / "inbox"}) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  // The agent and session are pasted in unescaped, so they must be plain text without quotes or
  // backslashes.
  write_bytes(perch / "info.json",
              fmt::format("{{\"kiv_id\":\"{}\",\"started\":\"12:00:00 PDT\",\"mode\":\"listen\","
                          "\"pid\":{},\"session_id\":\"{}\",\"state\":\"listener\"}}",
                          agent, pid, session_id));
  write_bytes(perch / "ready", "");
  return perch;
}

void seed_spool(const std::filesystem::path& spool, const std::string& from,
                const std::string& body, std::int64_t created_at, std::int64_t ttl_seconds) {
  SQLite::Database db(spool, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  db.exec(kCreateMessagesTable);
  // Columns not named here, delivered among them, take the defaults of the table statement.
  SQLite::Statement insert(
      db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
  insert.bind(1, from);
  insert.bind(2, body);
  insert.bind(3, created_at);
  insert.bind(4, ttl_seconds);
  insert.exec();
}

std::int64_t count_rows(const std::filesystem::path& spool, int delivered) {
  // Read-only without the create flag: a missing spool throws here and is not made as an empty
  // one.
  SQLite::Database db(spool, SQLite::OPEN_READONLY, kBusyTimeoutMs);
  SQLite::Statement query(db, "SELECT COUNT(*) FROM messages WHERE delivered = ?1");
  query.bind(1, delivered);
  // COUNT(*) yields exactly one row even when nothing matches, so the step's result needs no
  // check.
  query.executeStep();
  return query.getColumn(0).getInt64();
}

std::filesystem::path write_inbox_file(const std::filesystem::path& perch, std::string_view stamp,
                                       std::string_view content) {
  auto path = perch / "inbox" / fmt::format("{}-99999.msg", stamp);
  write_bytes(path, content);
  return path;
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       std::string_view input) {
  testkit::Completed done =
      testkit::run_to_completion(testkit::Command{program, args, env, std::nullopt}, input);
  return ProgramRun{done.code, std::move(done.output.out), std::move(done.output.err)};
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  // Every error gives false, including a link path that already exists, not only a missing
  // privilege.
  return !ec;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  testkit::write_file(path, bytes);
}

std::string read_bytes(const std::filesystem::path& path) { return testkit::read_file(path); }

bool hands_nothing_over(const std::string& hook_output) {
  if (hook_output.empty()) return true;
  // The first line feed must also be the last character. "{}\n" gets past this test, but "{}"
  // (none found) and "{}\n{}\n" (found at 2, last index 5) do not.
  if (hook_output.find('\n') != hook_output.size() - 1) return false;
  // With exceptions off, malformed text gives a discarded value, which is_object below turns into
  // false.
  const auto json = nlohmann::json::parse(hook_output, nullptr, /*allow_exceptions=*/false);
  // The size test makes a second key beside systemMessage fail, as it could carry something to the
  // model.
  return json.is_object() && json.size() == 1 && json.contains("systemMessage") &&
         json["systemMessage"].is_string();
}

}  // namespace kiv::testing
