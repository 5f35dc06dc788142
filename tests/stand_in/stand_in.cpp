// kiv_stand_in: plays kiv for the hook_chain suite's own tests. STAND_IN_MODE picks the part:
// "correct" (the default) is a minimal tool that meets everything the suite relies on; every
// other mode is that tool with exactly one deviation, applied after the correct run by
// fault_after: a fault the suite must catch, or a liberty the tool may take that it must allow.
// STAND_IN_RECORD=<dir> also records what each run saw (invocation_record.h).
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "binary_stdio.h"
#include "invocation_record.h"
#include "testkit/platform/files.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Apart from kLongStderr, which run_command acts on before the command starts, each fault takes
// effect in fault_after. A new one needs an enumerator here, a row in kModes and a case in that
// switch.
enum class Fault {
  kNone,
  // hook-check
  kCheckExit1,
  kCheckExit3,
  kCheckPrintsVisible,     // prints a visible character when nothing waits
  kCheckPrintsWhitespace,  // prints only Unicode white space when nothing waits (allowed)
  kCheckLeavesIdleReady,
  kCheckIdleReadyDir,      // puts a directory where .idle-ready was
  kCheckOutputNoKey,       // output lacks "hookSpecificOutput"
  kCheckOutputNoBody,      // output lacks the message bodies
  kCheckOutputNoMarkup,    // output lacks "kiv_messages"
  kCheckOutputMarkupOnly,  // lacks "hookSpecificOutput" and the bodies
  kCheckOutputKeyOnly,     // lacks the bodies and "kiv_messages"
  kCheckOutputPlainText,   // all three in another order, in plain text (allowed)
  kCheckLeavesHasMessages,
  kCheckDeletesRow,
  kCheckDuplicatesRow,
  kCheckLeavesPending,
  kCheckDeletesSpool,
  kCheckMarksIdle,
  kCheckCacheInPerch,
  kCheckCacheWithoutAgent,
  kCheckCacheEmpty,
  kCheckCacheNotUtf8,
  // hook-idle
  kIdleExit1,
  kIdlePrintsNewline,
  kIdlePrintsJson,
  kIdleDeletesMsg,
  kIdleMovesMsg,
  kIdleRenamesMsg,
  kIdleAddsMsg,
  kIdleAddsMsgDir,       // a directory named like a message
  kIdleAddsNonMessages,  // ".msg", "note.txt", "x.MSG": none of them a message (allowed)
  kIdleSkipsIdleReady,
  kIdleReprints,
  // deliver
  kDeliverNoMarker,
  kDeliverExit2,
  kDeliverBadUtf8Stderr,
  // every command: megabytes on stderr, otherwise correct
  kLongStderr,
};

struct ModeName {
  std::string_view name;
  Fault fault;
  std::string_view command;  // the subcommand the fault belongs to; empty: every one
};

constexpr ModeName kModes[] = {
    {"correct", Fault::kNone, ""},
    {"check_exit_1", Fault::kCheckExit1, "hook-check"},
    {"check_exit_3", Fault::kCheckExit3, "hook-check"},
    {"check_prints_visible", Fault::kCheckPrintsVisible, "hook-check"},
    {"check_prints_whitespace", Fault::kCheckPrintsWhitespace, "hook-check"},
    {"check_leaves_idle_ready", Fault::kCheckLeavesIdleReady, "hook-check"},
    {"check_idle_ready_dir", Fault::kCheckIdleReadyDir, "hook-check"},
    {"check_output_no_key", Fault::kCheckOutputNoKey, "hook-check"},
    {"check_output_no_body", Fault::kCheckOutputNoBody, "hook-check"},
    {"check_output_no_markup", Fault::kCheckOutputNoMarkup, "hook-check"},
    {"check_output_markup_only", Fault::kCheckOutputMarkupOnly, "hook-check"},
    {"check_output_key_only", Fault::kCheckOutputKeyOnly, "hook-check"},
    {"check_output_plain_text", Fault::kCheckOutputPlainText, "hook-check"},
    {"check_leaves_has_messages", Fault::kCheckLeavesHasMessages, "hook-check"},
    {"check_deletes_row", Fault::kCheckDeletesRow, "hook-check"},
    {"check_duplicates_row", Fault::kCheckDuplicatesRow, "hook-check"},
    {"check_leaves_pending", Fault::kCheckLeavesPending, "hook-check"},
    {"check_deletes_spool", Fault::kCheckDeletesSpool, "hook-check"},
    {"check_marks_idle", Fault::kCheckMarksIdle, "hook-check"},
    {"check_cache_in_perch", Fault::kCheckCacheInPerch, "hook-check"},
    {"check_cache_without_agent", Fault::kCheckCacheWithoutAgent, "hook-check"},
    {"check_cache_empty", Fault::kCheckCacheEmpty, "hook-check"},
    {"check_cache_not_utf8", Fault::kCheckCacheNotUtf8, "hook-check"},
    {"idle_exit_1", Fault::kIdleExit1, "hook-idle"},
    {"idle_prints_newline", Fault::kIdlePrintsNewline, "hook-idle"},
    {"idle_prints_json", Fault::kIdlePrintsJson, "hook-idle"},
    {"idle_deletes_msg", Fault::kIdleDeletesMsg, "hook-idle"},
    {"idle_moves_msg", Fault::kIdleMovesMsg, "hook-idle"},
    {"idle_renames_msg", Fault::kIdleRenamesMsg, "hook-idle"},
    {"idle_adds_msg", Fault::kIdleAddsMsg, "hook-idle"},
    {"idle_adds_msg_dir", Fault::kIdleAddsMsgDir, "hook-idle"},
    {"idle_adds_non_messages", Fault::kIdleAddsNonMessages, "hook-idle"},
    {"idle_skips_idle_ready", Fault::kIdleSkipsIdleReady, "hook-idle"},
    {"idle_reprints", Fault::kIdleReprints, "hook-idle"},
    {"deliver_no_marker", Fault::kDeliverNoMarker, "deliver"},
    {"deliver_exit_2", Fault::kDeliverExit2, "deliver"},
    {"deliver_bad_utf8_stderr", Fault::kDeliverBadUtf8Stderr, "deliver"},
    {"long_stderr", Fault::kLongStderr, ""},
};

// The same table the suite seeds, so that deliver and the suite's own rows look alike.
constexpr const char* kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)";

const ModeName* mode_named(std::string_view name) {
  for (const ModeName& mode : kModes) {
    if (mode.name == name) return &mode;
  }
  return nullptr;
}

// Takes each byte as it is, line ends and NULs included, up to end of file, so on standard input
// it returns only once the caller has closed its end.
std::string read_all(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testkit::write_file;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// QEL_HOME wins over HOME, and only the HOME path gains a .qel level: QEL_HOME=/q gives /q/kivery,
// HOME=/h gives /h/.qel/kivery. With neither set, the exception ends in main as exit code 70.
fs::path kivery_dir() {
  if (auto qel_home = env("QEL_HOME")) return fs::path(*qel_home) / "kivery";
  if (auto home = env("HOME")) return fs::path(*home) / ".qel" / "kivery";
  throw std::runtime_error("neither QEL_HOME nor HOME is set");
}

// The session id from the hook payload, or from KIV_SESSION_ID when the payload has none.
std::optional<std::string> session_of(const std::string& payload) {
  // With exceptions off, malformed or empty input parses to a discarded value, which is not an
  // object, so it falls through to the variable just like a payload whose session_id is absent or
  // not a string.
  const Json parsed = Json::parse(payload, nullptr, false);
  if (parsed.is_object() && parsed.contains("session_id") && parsed["session_id"].is_string()) {
    return parsed["session_id"].get<std::string>();
  }
  return env("KIV_SESSION_ID");
}

// The perch whose info.json names the session.
std::optional<fs::path> find_perch(const fs::path& kivery, const std::string& session_id) {
  // The error code turns a missing directory into an empty loop, and so into nullopt, instead of
  // an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kivery, ec)) {
    std::ifstream in(entry.path() / "info.json", std::ios::binary);
    // Skips entries with no readable info.json, among them .session-cache, a plain file that
    // hook_check writes into this same directory.
    if (!in) continue;
    const Json info = Json::parse(read_all(in), nullptr, false);
    if (info.is_object() && info.value("session_id", "") == session_id) return entry.path();
  }
  return std::nullopt;
}

struct Message {
  std::int64_t id = 0;
  std::string from;
  std::string body;
};

std::string kiv_messages(const std::vector<Message>& messages, bool with_bodies,
                         std::string_view tag) {
  std::string text = fmt::format("<{} count=\"{}\">\n", tag, messages.size());
  for (const Message& m : messages) {
    text += fmt::format("<message id=\"{}\" from=\"{}\">{}</message>\n", m.id, m.from,
                        with_bodies ? m.body : std::string());
  }
  return text + fmt::format("</{}>", tag);
}

// The defaults give the correct output; fault_after swaps in another key or tag, or drops the
// bodies, to spoil chosen parts. The markup travels as a JSON string, so dump escapes its quotes
// and line ends.
std::string hook_output(const std::vector<Message>& messages,
                        std::string_view key = "hookSpecificOutput", bool with_bodies = true,
                        std::string_view tag = "kiv_messages") {
  Json inner;
  inner["hookEventName"] = "PostToolUse";
  inner["additionalContext"] = kiv_messages(messages, with_bodies, tag);
  Json out;
  out[std::string(key)] = inner;
  return out.dump() + "\n";
}

// Hands over the pending rows: read them, mark them delivered. A perch without a spool has none.
std::vector<Message> drain_spool(const fs::path& spool) {
  std::vector<Message> messages;
  if (!fs::exists(spool)) return messages;
  SQLite::Database db(spool, SQLite::OPEN_READWRITE, 5000);
  SQLite::Statement pending(
      db, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id");
  while (pending.executeStep()) {
    messages.push_back({pending.getColumn(0).getInt64(), pending.getColumn(1).getString(),
                        pending.getColumn(2).getString()});
  }
  SQLite::Statement mark(db, "UPDATE messages SET delivered = 1 WHERE id = ?1");
  for (const Message& m : messages) {
    mark.bind(1, m.id);
    mark.exec();
    // SQLite refuses to bind to a statement that has been stepped and not reset, so without this
    // the second message would fail.
    mark.reset();
  }
  return messages;
}

// extension() decides: "1-5.msg" counts, while ".msg" has no extension, "x.MSG" differs in case
// and "x.msg.bak" ends in .bak. A directory with a matching name counts too. The list is complete
// before it is returned, so callers can move or delete files without disturbing the iteration.
std::vector<fs::path> inbox_messages(const fs::path& perch) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(perch / "inbox")) {
    if (entry.path().extension() == ".msg") files.push_back(entry.path());
  }
  return files;
}

// Held back until run_command prints it, so that fault_after can still replace the output or the
// code. A default Result is silent success.
struct Result {
  std::string out;
  std::string err;
  int code = 0;
};

// What fault_after needs to know about the run. Only hook_check fills the last three fields; in
// the other commands they keep their defaults, and deliver has no session id either.
struct Run {
  fs::path kivery;
  fs::path perch;
  std::string session_id;
  bool was_idle = false;
  bool had_messages = false;
  std::vector<Message> handed;
};

// Each fault is one deviation laid over what the correct command just did.
void fault_after(Fault fault, const Run& run, Result& result) {
  const fs::path idle = run.perch / ".idle-ready";
  const fs::path cache = run.kivery / ".session-cache";
  const std::string agent = run.perch.filename().string();
  switch (fault) {
    case Fault::kNone:
    case Fault::kLongStderr:
      break;
    case Fault::kCheckExit1:
    case Fault::kIdleExit1:
      result.code = 1;
      break;
    case Fault::kCheckExit3:
      result.code = 3;
      break;
    case Fault::kCheckPrintsVisible:
      // Only an output that is still empty is replaced, so a run that handed over messages stays
      // correct. The x sits between white space, so a reader has to look past the leading U+3000
      // to find it.
      if (result.out.empty()) result.out = "\u3000x \n";
      break;
    case Fault::kCheckPrintsWhitespace:
      if (result.out.empty()) {
        result.out = " \t\r\n\v\f\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\n";
      }
      break;
    case Fault::kCheckLeavesIdleReady:
      // hook_check has already removed the mark, so the state from before the run decides: with no
      // mark then, there is none to leave behind.
      if (run.was_idle) write_file(idle, "");
      break;
    case Fault::kCheckIdleReadyDir:
      if (run.was_idle) fs::create_directory(idle);
      break;
    case Fault::kCheckOutputNoKey:
      if (!run.handed.empty()) result.out = hook_output(run.handed, "hookOutput");
      break;
    case Fault::kCheckOutputNoBody:
      if (!run.handed.empty()) result.out = hook_output(run.handed, "hookSpecificOutput", false);
      break;
    case Fault::kCheckOutputNoMarkup:
      if (!run.handed.empty()) {
        result.out = hook_output(run.handed, "hookSpecificOutput", true, "messages");
      }
      break;
    case Fault::kCheckOutputMarkupOnly:
      if (!run.handed.empty()) result.out = hook_output(run.handed, "hookOutput", false);
      break;
    case Fault::kCheckOutputKeyOnly:
      if (!run.handed.empty()) {
        result.out = hook_output(run.handed, "hookSpecificOutput", false, "messages");
      }
      break;
    case Fault::kCheckOutputPlainText:
      if (!run.handed.empty()) {
        // The correct output has key, tag, bodies; here the order is tag, bodies, key, and the
        // whole is not JSON, so a check that depends on order or format would reject it.
        result.out = "kiv_messages follow:\n";
        for (const Message& m : run.handed) result.out += m.body + "\n";
        result.out += "(no hookSpecificOutput object)\n";
      }
      break;
    case Fault::kCheckLeavesHasMessages:
      if (run.had_messages) write_file(run.perch / ".has-messages", "");
      break;
    case Fault::kCheckDeletesRow:
    case Fault::kCheckDuplicatesRow:
    case Fault::kCheckLeavesPending: {
      // With nothing handed over there may be no spool at all, and opening it without OPEN_CREATE
      // would throw.
      if (run.handed.empty()) break;
      SQLite::Database db(run.perch / "spool.db", SQLite::OPEN_READWRITE, 5000);
      // Each statement takes one id handed over by this run. The copy leaves out the id column, so
      // AUTOINCREMENT gives it a new one, and it is inserted as delivered: with ids 1 and 2 handed
      // over, the table grows by two rows while the count of pending rows stays the same.
      const char* sql = fault == Fault::kCheckDeletesRow ? "DELETE FROM messages WHERE id = ?1"
                        : fault == Fault::kCheckLeavesPending
                            ? "UPDATE messages SET delivered = 0 WHERE id = ?1"
                            : "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                              "delivered) SELECT from_id, body, created_at, ttl_seconds, 1 "
                              "FROM messages WHERE id = ?1";
      SQLite::Statement statement(db, sql);
      for (const Message& m : run.handed) {
        statement.bind(1, m.id);
        statement.exec();
        statement.reset();
      }
      break;
    }
    case Fault::kCheckDeletesSpool:
      fs::remove(run.perch / "spool.db");
      break;
    case Fault::kCheckMarksIdle:
      write_file(idle, "");
      break;
    case Fault::kCheckCacheInPerch:
      fs::rename(cache, run.perch / ".session-cache");
      break;
    case Fault::kCheckCacheWithoutAgent:
      write_file(cache, Json{{"session_id", run.session_id}}.dump());
      break;
    case Fault::kCheckCacheEmpty:
      write_file(cache, "{}");
      break;
    case Fault::kCheckCacheNotUtf8:
      // The two bytes can never occur in UTF-8. They are added after dump, which would throw if
      // they were inside a value.
      write_file(cache,
                 Json{{"session_id", run.session_id}, {"kiv_id", agent}}.dump() + "\xff\xfe");
      break;
    case Fault::kIdlePrintsNewline:
      result.out = "\n";
      break;
    case Fault::kIdlePrintsJson:
      result.out = "{\"continue\":true}";
      break;
    case Fault::kIdleDeletesMsg:
      for (const fs::path& file : inbox_messages(run.perch)) fs::remove(file);
      break;
    case Fault::kIdleMovesMsg:
      fs::create_directory(run.perch / "seen");
      for (const fs::path& file : inbox_messages(run.perch)) {
        fs::rename(file, run.perch / "seen" / file.filename());
      }
      break;
    case Fault::kIdleRenamesMsg:
      for (const fs::path& file : inbox_messages(run.perch)) {
        fs::path renamed = file;
        fs::rename(file, renamed.replace_extension(".seen"));
      }
      break;
    case Fault::kIdleAddsMsg:
      write_file(run.perch / "inbox" / "1-99998.msg", "__REPLY_TO__:stand-in\nsecond");
      break;
    case Fault::kIdleAddsMsgDir:
      fs::create_directory(run.perch / "inbox" / "folder.msg");
      break;
    case Fault::kIdleAddsNonMessages:
      for (const char* name : {".msg", "note.txt", "x.MSG", "x.msg.bak"}) {
        write_file(run.perch / "inbox" / name, "not a message");
      }
      break;
    case Fault::kIdleSkipsIdleReady:
      // Takes back the mark hook_idle has just written; a mark left from an earlier run goes with
      // it.
      fs::remove(idle);
      break;
    case Fault::kIdleReprints:
      // Prints the raw bodies of rows already marked delivered, without changing the spool. With
      // no spool file the read-only open would throw, so such a run prints nothing.
      if (fs::exists(run.perch / "spool.db")) {
        SQLite::Database db(run.perch / "spool.db", SQLite::OPEN_READONLY, 5000);
        SQLite::Statement delivered(db, "SELECT body FROM messages WHERE delivered = 1");
        while (delivered.executeStep()) result.out += delivered.getColumn(0).getString();
      }
      break;
    case Fault::kDeliverNoMarker:
      fs::remove(run.perch / ".has-messages");
      break;
    case Fault::kDeliverExit2:
      // By now the row is queued and .has-messages raised, so only the report claims failure. Each
      // stream gets its own text, which lets a test tell which one was shown.
      result.out = "queued for the stand-in's stdout only\n";
      result.err = "deliver: spool is locked by another writer\n";
      result.code = 2;
      break;
    case Fault::kDeliverBadUtf8Stderr:
      result.err = "deliver: bad \xff\xfe bytes\n";
      result.code = 1;
      break;
  }
}

// Records the session, clears the idle mark, hands over pending rows, lowers .has-messages.
Result hook_check(Fault fault, const std::string& input) {
  Run run;
  run.kivery = kivery_dir();
  const auto session = session_of(input);
  const auto perch = session ? find_perch(run.kivery, *session) : std::nullopt;
  // No session, or no agent for it, is not an error: the command ends silently with code 0 and
  // touches nothing.
  if (!perch) return {};
  run.perch = *perch;
  run.session_id = *session;
  // Both marks are noted before the steps below remove them; fault_after could not learn of them
  // later.
  run.was_idle = fs::exists(run.perch / ".idle-ready");
  run.had_messages = fs::exists(run.perch / ".has-messages");

  write_file(
      run.kivery / ".session-cache",
      Json{{"session_id", run.session_id}, {"kiv_id", run.perch.filename().string()}}.dump());
  fs::remove(run.perch / ".idle-ready");
  run.handed = drain_spool(run.perch / "spool.db");
  fs::remove(run.perch / ".has-messages");

  Result result;
  if (!run.handed.empty()) result.out = hook_output(run.handed);
  fault_after(fault, run, result);
  return result;
}

// Marks the agent idle; inbox files wait for the tool's polling.
Result hook_idle(Fault fault, const std::string& input) {
  Run run;
  run.kivery = kivery_dir();
  const auto session = session_of(input);
  const auto perch = session ? find_perch(run.kivery, *session) : std::nullopt;
  if (!perch) return {};
  run.perch = *perch;
  run.session_id = *session;
  write_file(run.perch / ".idle-ready", "");

  Result result;
  fault_after(fault, run, result);
  return result;
}

// Queues the body for the recipient and raises its .has-messages.
Result deliver(Fault fault, const std::vector<std::string>& args, const std::string& body) {
  // args[0] is the subcommand itself, so a valid call has three: "deliver bob alice" queues a
  // message for bob with from_id alice.
  if (args.size() != 3) return {"", "usage: deliver <to> <from>\n", 2};
  Run run;
  run.kivery = kivery_dir();
  run.perch = run.kivery / args[1];
  if (!fs::is_directory(run.perch)) return {"", fmt::format("deliver: no agent {}\n", args[1]), 1};

  {
    // The block closes the database before the mark goes up and before fault_after runs. The
    // insert is committed by then, so whoever sees .has-messages can find the row. OPEN_CREATE and
    // CREATE TABLE IF NOT EXISTS let the first delivery make the spool.
    SQLite::Database db(run.perch / "spool.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    db.exec(kCreateMessagesTable);
    SQLite::Statement insert(
        db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
    insert.bind(1, args[2]);
    insert.bind(2, body);
    insert.bind(3,
                static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
    insert.exec();
  }
  write_file(run.perch / ".has-messages", "");

  Result result;
  fault_after(fault, run, result);
  return result;
}

// Megabytes on both streams, interleaved, so that a reader that drains one stream before the
// other would leave the stand-in blocked on a full pipe.
void flood(bool stdout_too) {
  // 64 KiB written 64 times makes 4 MiB per stream. Flushing after each chunk keeps the two
  // streams truly alternating.
  const std::string chunk(64 * 1024, 'e');
  for (int i = 0; i < 64; ++i) {
    std::cerr.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::cerr.flush();
    if (stdout_too) {
      std::cout.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::cout.flush();
    }
  }
}

int run_command(const ModeName& mode, const std::vector<std::string>& args,
                const std::string& input) {
  const std::string command = args.empty() ? std::string() : args[0];
  // A mode that belongs to another subcommand leaves this one correct: under idle_exit_1,
  // hook-idle returns 1 while hook-check runs with kNone. One mode can therefore stay set for a
  // whole chain of calls.
  const Fault fault = mode.command.empty() || mode.command == command ? mode.fault : Fault::kNone;
  // Comes before the command, so its real output follows the flood. Only deliver has its stdout
  // flooded; the hooks' stdout carries nothing but their own result.
  if (fault == Fault::kLongStderr) flood(command == "deliver");

  Result result;
  if (command == "hook-check") {
    result = hook_check(fault, input);
  } else if (command == "hook-idle") {
    result = hook_idle(fault, input);
  } else if (command == "deliver") {
    result = deliver(fault, args, input);
  } else {
    result = {"", fmt::format("kiv_stand_in: unknown command '{}'\n", command), 2};
  }
  std::cout << result.out << std::flush;
  std::cerr << result.err << std::flush;
  return result.code;
}

}  // namespace

int main(int argc, char** argv) {
  stand_in::use_binary_stdio();
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Read in full before anything else happens, so a caller can finish writing even when the mode
    // is unknown or the command makes no use of the input.
    const std::string input = read_all(std::cin);
    // Recorded before the mode is looked up and the command runs, so the copied home shows the
    // state before any change, and a run with an unknown mode is recorded too.
    if (auto record_dir = env("STAND_IN_RECORD")) {
      stand_in::write_invocation_record(*record_dir, args, input);
    }
    const std::string mode = env("STAND_IN_MODE").value_or("correct");
    const ModeName* chosen = mode_named(mode);
    if (chosen == nullptr) {
      std::cerr << "kiv_stand_in: unknown STAND_IN_MODE '" << mode << "'\n";
      // 64 and 70 lie outside the codes the commands return (0 to 3), so a broken set-up cannot
      // pass for a result of the tool.
      return 64;
    }
    return run_command(*chosen, args, input);
  } catch (const std::exception& error) {
    // Errors from SQLite, the file system and JSON all derive from std::exception and end here.
    // run_command prints a result only after the command returns, so that output is lost, but
    // changes already made on disk stay.
    std::cerr << "kiv_stand_in: " << error.what() << "\n";
    return 70;
  }
}
