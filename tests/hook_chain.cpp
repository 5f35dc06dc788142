// hook_chain: drives the kiv executable through the host assistant's hook chain, one throw-away
// home per scenario. Fixtures first, then the two hook runners, then the seven scenarios, each
// with the steps only it uses beside it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/check.h"
#include "testkit/platform/current_process.h"
#include "testkit/platform/files.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/path.h"
#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"
#include "testkit/platform/text.h"
#include "testkit/registry.h"
#include "testkit/runner.h"

namespace {

namespace fs = std::filesystem;
using testkit::Path;

// Fixed when the suite is built (CMake cache variable HOOK_CHAIN_TOOL).
constexpr std::string_view kToolPath = HOOK_CHAIN_TOOL;

// In C++20 u8string() yields char8_t units, which do not convert to std::string, so the bytes are
// copied across. On Windows this also avoids the narrow code page that path::string() would go
// through.
std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// ---------------------------------------------------------------------------------------------
// Sandbox home

// Owns one scenario's home: a fresh temporary directory, removed with everything in it.
class Sandbox {
 public:
  explicit Sandbox(testkit::TempDir dir) : dir_(std::move(dir)) {}
  // The reference points into dir_, so the Sandbox must outlive it. The scenarios keep theirs as a
  // named local until the last check, which also keeps the directory on disk that long.
  const fs::path& home() const noexcept { return dir_.path(); }

 private:
  testkit::TempDir dir_;
};

// The tool path as the host's settings carry it: forward slashes only.
std::string tool_path_text() {
  std::string text(kToolPath);
  // The replacement also keeps backslashes out of the JSON that setup_home joins by hand, where
  // each would begin an escape: C:\t\kiv becomes C:/t/kiv.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Lays down what a home holds before any agent exists. The black-box tests compare these files
// byte for byte, so a change to a text here needs the same change in their fresh_sandbox and its
// constants.
Sandbox setup_home() {
  Sandbox sandbox(
      testkit::step("making the sandbox home", [] { return testkit::TempDir::create(); }));
  const fs::path& home = sandbox.home();

  testkit::step("creating .claude", [&] { testkit::create_directories(home / ".claude"); });
  const std::string path = tool_path_text();
  // Joined as text, so the layout is fixed: 44 characters plus twice the length of the path, since
  // LIVE repeats it with " live" appended.
  const std::string settings =
      "{\"env\":{\"KIV\":\"" + path + "\",\"LIVE\":\"" + path + " live\"},\"hooks\":{}}";
  testkit::step("writing .claude/settings.json",
                [&] { testkit::write_file(home / ".claude" / "settings.json", settings); });
  testkit::step("writing .claude/LIVE_AGENT_IDS.json", [&] {
    testkit::write_file(home / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
  });
  testkit::step("creating .qel", [&] { testkit::create_directories(home / ".qel"); });
  testkit::step("writing .qel/last-seen-version.json", [&] {
    testkit::write_file(home / ".qel" / "last-seen-version.json", R"({"version":"1.11.15"})");
  });
  return sandbox;
}

// ---------------------------------------------------------------------------------------------
// Agent perch

Path create_perch(const fs::path& home, std::string_view agent, std::string_view session_id) {
  // Going through char8_t makes the path constructor read the agent name as UTF-8 on each system.
  Path perch = home / ".qel" / "kivery" / fs::path(std::u8string(agent.begin(), agent.end()));
  testkit::step("creating the perch", [&] { testkit::create_directories(perch.fs() / "inbox"); });

  // ordered_json writes keys in the order they are inserted, so the order of these assignments is
  // the order in info.json. Plain nlohmann::json would sort them, and the black-box tests compare
  // the exact text.
  nlohmann::ordered_json info;
  info["kiv_id"] = agent;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  // The suite's own process id, so the file names a process that is alive for as long as the
  // scenario runs the tool.
  info["pid"] = testkit::current_process_id();
  info["session_id"] = session_id;
  info["state"] = "listener";
  testkit::step("writing info.json",
                [&] { testkit::write_file(perch.fs() / "info.json", info.dump()); });
  testkit::step("writing ready", [&] { testkit::write_file(perch.fs() / "ready", ""); });
  return perch;
}

// ---------------------------------------------------------------------------------------------
// Hook runners

struct HookRun {
  std::int32_t exit_code = 0;
  std::string stdout_text;  // decoded lossily from UTF-8, otherwise as printed
  std::string stderr_text;
};

// The sandbox as the tool sees it, set in this order on top of the inherited environment.
std::vector<std::pair<std::string, std::string>> sandbox_environment(const fs::path& home) {
  return {{"HOME", utf8(home)}, {"USERPROFILE", utf8(home)}, {"QEL_HOME", utf8(home / ".qel")}};
}

// Runs one subcommand to its end: spawn, write the payload, close the input, drain the output,
// wait. An exit code other than 0 is returned rather than failed on, so that each scenario can
// judge it with its own message.
HookRun run_hook(const fs::path& home, std::string_view session_id, std::string_view subcommand,
                 const nlohmann::ordered_json& payload) {
  testkit::Command command{
      fs::path(kToolPath), {std::string(subcommand)}, sandbox_environment(home), std::nullopt};
  // The hook gets the session id twice, here and in the payload. run_deliver leaves this variable
  // alone.
  command.env_overrides.emplace_back("KIV_SESSION_ID", session_id);

  // The lambda lets child be initialised straight from spawn while an OsError becomes a failure
  // that names the subcommand, as in "failed to spawn hook-check: NotFound: ...".
  testkit::Child child = [&] {
    try {
      return testkit::Child::spawn(command);
    } catch (const testkit::OsError& error) {
      testkit::fail(fmt::format("failed to spawn {}: {}", subcommand, error.describe()));
    }
  }();
  // dump() without arguments gives compact JSON with no newline at the end, for example
  // {"session_id":"test-session-empty-001"}.
  testkit::step("writing the hook payload", [&] { child.write_input(payload.dump()); });
  // Closing signals the end of the payload. It has to come before the drain: a tool that reads its
  // input to the end would otherwise wait for more while the suite waits for its output.
  child.close_input();
  // Drained before the wait, because a child that has filled a pipe blocks until somebody reads
  // it; waiting first could leave both processes stuck.
  const testkit::ChildOutput output =
      testkit::step("reading the hook's output", [&] { return child.drain(); });
  const int exit_code = [&] {
    try {
      return child.wait();
    } catch (const testkit::OsError& error) {
      testkit::fail(fmt::format("failed to wait on {}: {}", subcommand, error.describe()));
    }
  }();
  // Malformed bytes are replaced by U+FFFD, so a failure message can quote the output whatever the
  // tool printed.
  return HookRun{exit_code, testkit::decode_utf8_lossy(output.out),
                 testkit::decode_utf8_lossy(output.err)};
}

HookRun run_hook_check(const fs::path& home, std::string_view session_id) {
  nlohmann::ordered_json payload;
  payload["session_id"] = session_id;
  return run_hook(home, session_id, "hook-check", payload);
}

// hook_event_name goes in after session_id, and the payload keeps that order:
// {"session_id":"...","hook_event_name":"Stop"}.
HookRun run_hook_idle(const fs::path& home, std::string_view session_id) {
  nlohmann::ordered_json payload;
  payload["session_id"] = session_id;
  payload["hook_event_name"] = "Stop";
  return run_hook(home, session_id, "hook-idle", payload);
}

// ---------------------------------------------------------------------------------------------
// Scenarios

bool is_empty_output(std::string_view text) {
  // White space counts as no output, Unicode spaces included: a lone newline passes, while U+3000
  // followed by x does not.
  return testkit::trim_unicode_whitespace(text).empty();
}

// The perch has an empty inbox and no spool. The hook is given only the session id that
// create_perch wrote to info.json, not the agent's name.
IT(hook_check_no_messages_returns_empty) {
  const Sandbox sandbox = setup_home();
  create_perch(sandbox.home(), "empty-agent", "test-session-empty-001");

  const HookRun run = run_hook_check(sandbox.home(), "test-session-empty-001");
  CHECK_EQ_MSG(run.exit_code, 0, "hook-check should always exit 0");
  CHECK_MSG(is_empty_output(run.stdout_text),
            "hook-check with no messages should produce empty stdout, got: {}", run.stdout_text);
}

// The spool as the tool keeps it: created by the suite, one pending row, read back by counts.
constexpr std::string_view kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";
// id and delivered are left to the table, so in a new spool the row gets id 1 and delivered 0,
// which makes it the one pending message.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kCountDelivered = "SELECT COUNT(*) FROM messages WHERE delivered = 1";
constexpr std::string_view kCountPending = "SELECT COUNT(*) FROM messages WHERE delivered = 0";
// How long, in milliseconds, SQLite keeps retrying on a locked database before it gives up with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// #code takes the argument before macro expansion, so SQLITE_BUSY gives the pair {5,
// "SQLITE_BUSY"} and the name cannot drift from its number.
#define HOOK_CHAIN_RESULT_CODE(code) \
  std::pair<int, const char*> { code, #code }
// Primary codes only; describe_sqlite therefore prints an extended code as a bare number.
constexpr std::array kResultCodes = {
    HOOK_CHAIN_RESULT_CODE(SQLITE_OK),       HOOK_CHAIN_RESULT_CODE(SQLITE_ERROR),
    HOOK_CHAIN_RESULT_CODE(SQLITE_INTERNAL), HOOK_CHAIN_RESULT_CODE(SQLITE_PERM),
    HOOK_CHAIN_RESULT_CODE(SQLITE_ABORT),    HOOK_CHAIN_RESULT_CODE(SQLITE_BUSY),
    HOOK_CHAIN_RESULT_CODE(SQLITE_LOCKED),   HOOK_CHAIN_RESULT_CODE(SQLITE_NOMEM),
    HOOK_CHAIN_RESULT_CODE(SQLITE_READONLY), HOOK_CHAIN_RESULT_CODE(SQLITE_INTERRUPT),
    HOOK_CHAIN_RESULT_CODE(SQLITE_IOERR),    HOOK_CHAIN_RESULT_CODE(SQLITE_CORRUPT),
    HOOK_CHAIN_RESULT_CODE(SQLITE_NOTFOUND), HOOK_CHAIN_RESULT_CODE(SQLITE_FULL),
    HOOK_CHAIN_RESULT_CODE(SQLITE_CANTOPEN), HOOK_CHAIN_RESULT_CODE(SQLITE_PROTOCOL),
    HOOK_CHAIN_RESULT_CODE(SQLITE_EMPTY),    HOOK_CHAIN_RESULT_CODE(SQLITE_SCHEMA),
    HOOK_CHAIN_RESULT_CODE(SQLITE_TOOBIG),   HOOK_CHAIN_RESULT_CODE(SQLITE_CONSTRAINT),
    HOOK_CHAIN_RESULT_CODE(SQLITE_MISMATCH), HOOK_CHAIN_RESULT_CODE(SQLITE_MISUSE),
    HOOK_CHAIN_RESULT_CODE(SQLITE_NOLFS),    HOOK_CHAIN_RESULT_CODE(SQLITE_AUTH),
    HOOK_CHAIN_RESULT_CODE(SQLITE_FORMAT),   HOOK_CHAIN_RESULT_CODE(SQLITE_RANGE),
    HOOK_CHAIN_RESULT_CODE(SQLITE_NOTADB),   HOOK_CHAIN_RESULT_CODE(SQLITE_NOTICE),
    HOOK_CHAIN_RESULT_CODE(SQLITE_WARNING),  HOOK_CHAIN_RESULT_CODE(SQLITE_ROW),
    HOOK_CHAIN_RESULT_CODE(SQLITE_DONE),
};
#undef HOOK_CHAIN_RESULT_CODE

// The result points to a string literal, so it stays valid for the whole run, also for a code that
// the table lacks.
const char* result_code_name(int code) {
  for (const auto& [value, name] : kResultCodes) {
    if (value == code) return name;
  }
  return "unknown result code";
}

// How a failed database step reads, registered with the runner in main: "SQLite error 1
// (SQLITE_ERROR): no such table: messages"; the extended code is added when it says more than
// the primary one. SQLiteCpp's own errors carry no code (-1).
std::string describe_sqlite(const SQLite::Exception& e) {
  const int code = e.getErrorCode();
  if (code < 0) return fmt::format("SQLite error: {}", e.what());
  const int extended = e.getExtendedErrorCode();
  // A failed read, for instance, can have the primary code 10 (SQLITE_IOERR) and the extended code
  // 266, and then both are printed. For a plain SQLITE_ERROR both are 1 and the number is given
  // once.
  if (extended < 0 || extended == code) {
    return fmt::format("SQLite error {} ({}): {}", code, result_code_name(code), e.what());
  }
  return fmt::format("SQLite error {} ({}, extended code {}): {}", code, result_code_name(code),
                     extended, e.what());
}

// OPEN_CREATE serves the first opening, when there is no file yet. It also means that a spool the
// tool has removed comes back empty on reopening, so the scenario fails at the count with "no such
// table: messages" and not at the open.
SQLite::Database open_spool(const Path& perch) {
  return SQLite::Database(perch.join("spool.db").fs(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                          kBusyTimeoutMs);
}

void seed_spool(const Path& perch) {
  testkit::step("seeding the spool", [&] {
    // db and insert live inside the step, so the statement is finalised and the connection closed
    // before the marker is written and the tool opens the same file.
    SQLite::Database db = open_spool(perch);
    db.exec(std::string(kCreateMessagesTable));
    SQLite::Statement insert(db, std::string(kInsertMessage));
    insert.bind(1, std::string("friend"));
    insert.bind(2, std::string("Hello from integration test"));
    insert.bind(3, std::int64_t{0});
    insert.bind(4, std::int64_t{0});
    // executeStep() returns true for a row and false once the statement is done. An INSERT without
    // RETURNING yields no rows, so false is the normal end here.
    if (insert.executeStep()) throw std::runtime_error("the INSERT returned a row");
  });
  testkit::step("writing .has-messages",
                [&] { testkit::write_file(perch.join(".has-messages").fs(), ""); });
}

// The query is part of the step's label, so a failure says which count broke. A COUNT without
// GROUP BY yields one row even for an empty table; no row is therefore an error and not a zero.
std::int64_t count_rows(SQLite::Database& db, std::string_view query) {
  return testkit::step(fmt::format("running \"{}\"", query), [&] {
    SQLite::Statement count(db, std::string(query));
    if (!count.executeStep()) throw std::runtime_error("the count returned no row");
    const SQLite::Column value = count.getColumn(0);
    if (!value.isInteger()) throw std::runtime_error("the count is not an integer");
    return value.getInt64();
  });
}

IT(hook_check_drains_pending_message) {
  const Sandbox sandbox = setup_home();
  const Path perch = create_perch(sandbox.home(), "msg-agent", "test-session-msg-002");
  seed_spool(perch);

  const HookRun run = run_hook_check(sandbox.home(), "test-session-msg-002");
  CHECK_EQ_MSG(run.exit_code, 0, "hook-check should always exit 0");
  // The order of these three checks decides what a run with several faults reports: output that
  // lacks both the key and the body fails on the key. The black-box fault table relies on this
  // order.
  CHECK_MSG(testkit::contains(run.stdout_text, "hookSpecificOutput"),
            "hook-check should output hookSpecificOutput JSON, got: {}", run.stdout_text);
  CHECK_MSG(testkit::contains(run.stdout_text, "Hello from integration test"),
            "hook-check should include message body in output, got: {}", run.stdout_text);
  CHECK_MSG(testkit::contains(run.stdout_text, "kiv_messages"),
            "hook-check should wrap messages in kiv_messages XML, got: {}", run.stdout_text);
  CHECK_MSG(!perch.join(".has-messages").exists(),
            ".has-messages sentinel should be cleared after hook-check drain");

  // Opened after run_hook_check has waited for the tool to exit, so the counts see its finished
  // work. One delivered and none pending rules out a deleted row (0 and 0), a duplicate (2
  // delivered) and an untouched row (0 and 1).
  SQLite::Database db = testkit::step("reopening the spool", [&] { return open_spool(perch); });
  CHECK_EQ_MSG(count_rows(db, kCountDelivered), 1,
               "spool message should be marked delivered after hook-check");
  CHECK_EQ_MSG(count_rows(db, kCountPending), 0,
               "no pending messages should remain after hook-check");
}

IT(hook_check_clears_idle_ready) {
  const Sandbox sandbox = setup_home();
  const Path perch = create_perch(sandbox.home(), "idle-agent", "test-session-idle-003");
  testkit::step("writing .idle-ready",
                [&] { testkit::write_file(perch.join(".idle-ready").fs(), ""); });
  // Confirms the starting state, so that the marker's absence after the run is the hook's doing.
  CHECK(perch.join(".idle-ready").exists());

  const HookRun run = run_hook_check(sandbox.home(), "test-session-idle-003");
  CHECK_EQ(run.exit_code, 0);
  CHECK_MSG(!perch.join(".idle-ready").exists(),
            ".idle-ready should be cleared by hook-check (agent is busy)");
}

IT(hook_idle_sets_idle_ready) {
  const Sandbox sandbox = setup_home();
  const Path perch = create_perch(sandbox.home(), "idle-set-agent", "test-session-idle-004");
  // The marker must be absent first, or finding it after the run would prove nothing.
  CHECK(!perch.join(".idle-ready").exists());

  const HookRun run = run_hook_idle(sandbox.home(), "test-session-idle-004");
  CHECK_EQ_MSG(run.exit_code, 0, "hook-idle should always exit 0");
  CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set by hook-idle");
}

// Nanoseconds since 1970 in decimal, computed as an unsigned 128-bit integer.
std::string nanosecond_stamp() {
  // __extension__ keeps GCC and Clang from warning about the non-standard 128-bit type in pedantic
  // builds.
  __extension__ using Stamp = unsigned __int128;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) throw std::runtime_error("the system clock reads before 1970");
  // Seconds and remainder are converted apart, so the multiplication happens in 128 bits whatever
  // the clock's own unit is. 1.5 seconds after the epoch gives 1 * 1000000000 + 500000000 =
  // 1500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  Stamp stamp =
      static_cast<Stamp>(seconds.count()) * 1'000'000'000u + static_cast<Stamp>(nanos.count());
  std::string digits;
  // The standard library's to_string has no 128-bit overload, so the digits are made here, last
  // one first and each put in front: 120 grows as "0", "20", "120". The do-while form turns 0 into
  // "0" rather than nothing.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(stamp % 10)));
    stamp /= 10;
  } while (stamp != 0);
  return digits;
}

void write_inbox_message(const Path& perch, std::string_view content) {
  const std::string stamp = testkit::step("reading the clock", [] { return nanosecond_stamp(); });
  testkit::step("writing the inbox message", [&] {
    testkit::write_file(perch.join("inbox").join(stamp + "-99999.msg").fs(), content);
  });
}

// Entries of the inbox whose extension is exactly "msg"; unreadable entries are skipped.
std::int64_t count_inbox_messages(const Path& perch) {
  return testkit::step("listing the inbox", [&] {
    std::int64_t count = 0;
    std::error_code ec;
    // An inbox that cannot be opened fails the step instead of counting as 0, which would read as
    // if the tool had taken the message.
    fs::directory_iterator entries(perch.join("inbox").fs(), ec);
    if (ec) throw fs::filesystem_error("cannot list the inbox", perch.join("inbox").fs(), ec);
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      // The extension runs from the last dot and is compared with case, so a.msg counts while
      // a.MSG and a.msg.bak do not. The entry's type is not looked at: a directory named a.msg
      // counts too.
      if (entries->path().extension() == ".msg") ++count;
    }
    return count;
  });
}

IT(hook_idle_leaves_messages_for_poll) {
  const Sandbox sandbox = setup_home();
  const Path perch =
      create_perch(sandbox.home(), "idle-drain-agent", "test-session-idle-drain-005");
  write_inbox_message(perch, "__REPLY_TO__:late-sender\nLate message for idle drain");

  const HookRun run = run_hook_idle(sandbox.home(), "test-session-idle-drain-005");
  CHECK_EQ(run.exit_code, 0);
  // Stricter than is_empty_output: here even a single newline fails.
  CHECK_MSG(run.stdout_text.empty(),
            "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: {}",
            run.stdout_text);
  CHECK_EQ_MSG(count_inbox_messages(perch), 1, "inbox message should remain for poll to deliver");
  CHECK_MSG(perch.join(".idle-ready").exists(),
            ".idle-ready should be set after hook-idle completes");
}

IT(session_cache_populated_on_lookup) {
  const Sandbox sandbox = setup_home();
  create_perch(sandbox.home(), "cache-agent", "test-session-cache-006");
  // The cache lies beside the perches in .qel/kivery; a file of that name inside the agent's own
  // perch does not satisfy the check.
  const Path cache = Path(sandbox.home()).join(".qel").join("kivery").join(".session-cache");
  CHECK_MSG(!cache.exists(), "session cache should not pre-exist");

  const HookRun run = run_hook_check(sandbox.home(), "test-session-cache-006");
  CHECK_EQ(run.exit_code, 0);
  CHECK_MSG(cache.exists(), "session cache should be populated after hook-check lookup");

  const std::string content = testkit::step("reading the session cache", [&] {
    std::string bytes = testkit::read_file(cache.fs());
    // Checked inside the step, so malformed bytes are reported as a failed step before the content
    // is searched or quoted.
    if (!testkit::is_valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8");
    return bytes;
  });
  CHECK_MSG(testkit::contains(content, "test-session-cache-006"),
            "session cache should contain the session_id, got: {}", content);
  CHECK_MSG(testkit::contains(content, "cache-agent"),
            "session cache should map session_id to kiv_id, got: {}", content);
}

// Queues one message through the tool itself; anything but exit code 0 ends the scenario.
void run_deliver(const fs::path& home, std::string_view to, std::string_view from,
                 std::string_view body) {
  // Unlike run_hook, this sets no KIV_SESSION_ID, so deliver sees whatever value the suite itself
  // inherited.
  const testkit::Command command{fs::path(kToolPath),
                                 {"deliver", std::string(to), std::string(from)},
                                 sandbox_environment(home),
                                 std::nullopt};
  testkit::Child child = [&] {
    try {
      return testkit::Child::spawn(command);
    } catch (const testkit::OsError& error) {
      testkit::fail(fmt::format("deliver failed: {}", error.describe()));
    }
  }();
  // Write, close, drain, wait: the same order as in run_hook, for the same reasons.
  testkit::step("writing the message body", [&] { child.write_input(body); });
  child.close_input();
  const testkit::ChildOutput output =
      testkit::step("reading deliver's output", [&] { return child.drain(); });
  const std::int32_t exit_code = [&] {
    try {
      return child.wait();
    } catch (const testkit::OsError& error) {
      testkit::fail(fmt::format("deliver failed: {}", error.describe()));
    }
  }();
  CHECK_EQ_MSG(exit_code, 0, "deliver should exit 0, stderr: {}",
               testkit::decode_utf8_lossy(output.err));
}

// The three runs share one home, so each works on what the one before it left there.
IT(full_hook_chain_deliver_check_idle) {
  const Sandbox sandbox = setup_home();
  const Path perch = create_perch(sandbox.home(), "chain-agent", "test-session-chain-007");

  run_deliver(sandbox.home(), "chain-agent", "test-sender", "Chain test message\n");
  CHECK_MSG(perch.join(".has-messages").exists(), ".has-messages should be set after deliver");

  const HookRun check = run_hook_check(sandbox.home(), "test-session-chain-007");
  CHECK_EQ(check.exit_code, 0);
  CHECK_MSG(testkit::contains(check.stdout_text, "Chain test message"),
            "hook-check should output the delivered message, got: {}", check.stdout_text);
  CHECK(!perch.join(".has-messages").exists());
  // Absent between the two hooks, so the marker found at the end must come from hook-idle.
  CHECK(!perch.join(".idle-ready").exists());

  const HookRun idle = run_hook_idle(sandbox.home(), "test-session-chain-007");
  CHECK_EQ(idle.exit_code, 0);
  CHECK_MSG(!testkit::contains(idle.stdout_text, "Chain test message"),
            "hook-idle should NOT re-output already drained messages");
  CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle");
}

}  // namespace

int main(int argc, char** argv) {
  // Registered before any scenario runs, so that a SQLite::Exception leaving a step is reported
  // with its code and name.
  testkit::describe_exceptions_of_type<SQLite::Exception>(&describe_sqlite);
  testkit::test_main(argc, argv);
}
