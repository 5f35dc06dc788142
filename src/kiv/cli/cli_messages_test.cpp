// Runs the built kiv for what happens to messages outside a clean sandbox: names that read as
// options, events that cannot carry context, oversized messages, busy spools, retention and
// control bytes.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "kiv/base/clock.h"
#include "kiv/delivery/host_cap.h"
#include "kiv/delivery/markup.h"
#include "kiv/os/files.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using Json = nlohmann::json;
using testing::Env;

// Adds two stateless helpers to the CLI fixture. The tests below share one course: lay_perch sets
// up an agent with a session, messages are queued by running deliver or by writing to spool.db or
// the inbox directly, and hook_check then runs kiv as a hook whose output is read back with
// context_of and bodies_in. Most behaviour is checked from outside the process, through exit
// codes, output and the files left in the perch.
class CliMessagesTest : public testing::CliFixture {
 protected:
  // The additionalContext of a hook's output, or "" when it printed nothing.
  static std::string context_of(const ProgramRun& run, const std::string& event = "PostToolUse") {
    // Returns before the parse because Json::parse throws on empty input, and printing nothing is
    // an expected result for an idle hook.
    if (run.out.empty()) return {};
    const Json json = Json::parse(run.out);
    // An EXPECT, not an ASSERT: gtest's fatal assertions return without a value, so they do not
    // compile in a function that returns a string. A missing key makes at() throw, which fails the
    // calling test.
    EXPECT_EQ(json.at("hookSpecificOutput").at("hookEventName"), event);
    return json.at("hookSpecificOutput").at("additionalContext").get<std::string>();
  }
  static bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  }
};

// The bodies of the <message> elements, in order.
std::vector<std::string> bodies_in(const std::string& context) {
  // Bodies come back still escaped, so callers compare with the escaped form or with text that
  // needs no escaping. The scan relies on that escaping too: a '<' inside a body is written &lt;
  // and so cannot start a false element. Text without any element gives an empty vector.
  std::vector<std::string> bodies;
  for (std::size_t at = context.find("<message "); at != std::string::npos;
       at = context.find("<message ", at + 1)) {
    // The first '>' after the start ends the opening tag, since a '>' within an attribute value is
    // written &gt;. The body runs from there to the next closing tag.
    const std::size_t open_end = context.find('>', at) + 1;
    bodies.push_back(context.substr(open_end, context.find("</message>", at) - open_end));
  }
  return bodies;
}

#ifndef _WIN32
// Undoes kiv's markup escapes (& < > ").
std::string xml_unescape(std::string text) {
  // &amp; has to come last. The text "&amp;lt;" stands for a literal "&lt;"; with &amp; undone
  // first it would turn into "&lt;" and then, wrongly, into "<".
  for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                  std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}}) {
    // The search resumes after the character just put in, so one pass undoes one level:
    // "&amp;amp;" becomes "&amp;" and is not decoded a second time.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string_view(entity).size(), c);
  }
  return text;
}
#endif

// UTF-16 code units of valid UTF-8 text: how the host measures a hook's context.
std::size_t utf16_units(std::string_view text) {
  // Counts lead bytes instead of decoding. The three bytes e2 82 ac (a BMP character) give 1, and
  // f0 9f 98 80 (beyond the BMP) gives 2, one for each half of its surrogate pair. Invalid UTF-8
  // would give a meaningless count.
  std::size_t units = 0;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xf0 would be negative and fail the >= 0xf0 comparison
    // below, so a surrogate pair would count as one unit.
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes have the form 10xxxxxx and add nothing; each other byte starts a
    // character.
    if ((byte & 0xc0) != 0x80) ++units;
    if (byte >= 0xf0) ++units;
  }
  return units;
}

// --- names ---

TEST_F(CliMessagesTest, NamesThatWouldReadAsOptionsAreRefusedEverywhere) {
  // bob exists, so in the deliver cases the name "-x" is the one thing left to refuse.
  lay_perch("bob", "s-bob");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
  };
  // The "--" ends option parsing, so "-x" arrives as a positional name and it is the name check,
  // not the option parser, that has to turn it down.
  const Case cases[] = {
      {"register", {"register", "--session", "s", "--", "-x"}, {}},
      {"deliver's recipient", {"deliver", "--", "-x", "bob"}, {}},
      {"deliver's sender", {"deliver", "bob", "--", "-x"}, {}},
      {"poll", {"poll", "--", "-x"}, {}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = kiv(c.args, "hi", c.env);
    EXPECT_EQ(run.code, 1) << c.what;
    EXPECT_TRUE(has(run.err, "invalid")) << c.what << ": " << run.err;
    EXPECT_TRUE(has(run.err, "'-x'")) << c.what << ": " << run.err;
  }
  // The hook takes its name from the environment, not from an argument. Unlike the commands above
  // it exits with 0 and reports the bad name on stderr only.
  const ProgramRun start = kiv({"hook-start"}, "{\"session_id\":\"s\"}", {{"KIV_AGENT", "-x"}});
  EXPECT_EQ(start.code, 0);
  EXPECT_TRUE(has(start.err, "invalid agent (KIV_AGENT) name")) << start.err;
  // A refusal must leave nothing behind: no directory for "-x", and no spool for bob, which a
  // deliver that queued before checking the sender would have created.
  EXPECT_FALSE(path_exists(kivery() / "-x"));
  EXPECT_FALSE(path_exists(kivery() / "bob" / "spool.db"));
}

// Without a leading __REPLY_TO__: line the sender is unknown. The whole file is then the body, and
// both the from attribute and the suggested reply command are left out.
TEST_F(CliMessagesTest, InboxFileWithoutAReplyLineGetsNoReplyHint) {
  const auto perch = lay_perch("unknown", "s1");  // "unknown" is a name like any other
  testing::write_inbox_file(perch, "1700000000000000000", "no reply line here");
  const std::string context = context_of(hook_check("s1"));
  EXPECT_TRUE(has(context, ">no reply line here</message>")) << context;
  EXPECT_FALSE(has(context, "from=")) << context;
  EXPECT_FALSE(has(context, "kiv deliver")) << context;
}

// --- retention ---

// Moves the time kiv recorded for a settled row back by `days`, as if it had been handed over
// that long ago.
void age_settled_row(const fs::path& spool, std::int64_t id, std::int64_t days) {
  // Only kiv's own table is changed, not the shared messages table. Repeated calls add up: 6 days
  // and then 2 more put a row 8 days back, past the default retention of 7.
  SQLite::Database db(spool, SQLite::OPEN_READWRITE);
  SQLite::Statement age(db,
                        "UPDATE kiv_message_times SET settled_at = settled_at - ?2 WHERE id = ?1");
  age.bind(1, id);
  age.bind(2, days * 86400);
  // exec() returns the number of rows changed, so 0 here means kiv has no entry for this id, and
  // the ageing that the caller counts on did not take place.
  ASSERT_EQ(age.exec(), 1) << "kiv recorded when row " << id << " was settled";
}

// Row ids follow the order of queuing: "first secret" is 1, "second secret" 2, "third" 3 and
// "fourth" 4. In count_rows the second argument is the value of the delivered column, so 1 counts
// settled rows and 0 those not handed over.
TEST_F(CliMessagesTest, HandedOverRowsAreKeptForTheRetentionPeriodThenRemoved) {
  const auto perch = lay_perch("agent", "s1");
  const auto spool = perch / "spool.db";
  testing::seed_spool(spool, "friend", "first secret", 0, 0);  // created_at 0 as other writers do
  // Seeding writes to the spool alone and raises no marker, so the test lays the marker itself.
  testing::write_bytes(perch / ".has-messages", "");
  EXPECT_TRUE(has(context_of(hook_check("s1")), "first secret"));
  EXPECT_EQ(testing::count_rows(spool, 1), 1) << "still counted right after the hand-over";
  EXPECT_EQ(testing::count_rows(spool, 0), 0);
  {
    // The inner scope closes this connection before kiv runs again. sqlite_master keeps the text
    // the table was created with, so the check would notice a changed definition; kiv's times live
    // in kiv_message_times instead.
    SQLite::Database db(spool, SQLite::OPEN_READONLY);
    SQLite::Statement columns(db, "SELECT sql FROM sqlite_master WHERE name = 'messages'");
    ASSERT_TRUE(columns.executeStep());
    EXPECT_TRUE(has(columns.getColumn(0).getString(), "delivered INTEGER NOT NULL DEFAULT 0\n"))
        << "the shared table stays as it was made";
  }

  // Six days later it is still there; eight days later the next deliver removes it.
  age_settled_row(spool, 1, 6);
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "second secret").code, 0);
  EXPECT_EQ(testing::count_rows(spool, 1), 1);
  // With the 6 days from before this makes 8, so the row is now past the 7 days that apply when
  // KIV_RETENTION_DAYS is not set.
  age_settled_row(spool, 1, 2);
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "third").code, 0);
  EXPECT_EQ(testing::count_rows(spool, 1), 0);
  EXPECT_EQ(testing::count_rows(spool, 0), 2);
  // Looks at the raw file because a deleted row is out of reach for SQL while its bytes may well
  // remain in the file's unused space.
  EXPECT_FALSE(has(testing::read_bytes(spool), "first secret")) << "overwritten";

  // KIV_RETENTION_DAYS shortens it; the hand-over that removes old rows keeps its own.
  EXPECT_EQ(context_of(hook_check("s1")).find("first secret"), std::string::npos);
  // The hand-over above settled rows 2 and 3.
  EXPECT_EQ(testing::count_rows(spool, 1), 2);
  // Two days lie between the two retentions in play: too few for the default 7, too many for the 1
  // day the hook gets below. The deliver in between runs with the default and so must leave row 2
  // alone.
  age_settled_row(spool, 2, 2);
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "fourth").code, 0);
  EXPECT_TRUE(has(context_of(hook_check("s1", "", {{"KIV_RETENTION_DAYS", "1"}})), "fourth"));
  EXPECT_EQ(testing::count_rows(spool, 1), 2) << "rows 3 and 4: row 2 went";
  EXPECT_FALSE(has(testing::read_bytes(spool), "second secret"));
}

// A row another writer settled gets kiv's time when a write looks for such rows: on every write
// under a retention of 0 days, otherwise at most an hour after the last look. From that time the
// retention counts, as for rows kiv settled.
TEST_F(CliMessagesTest, ARowAnotherWriterSettledIsTimedWithinAnHourThenKeptItsRetention) {
  // The same steps run under both retentions, and the flag says whether the second deliver already
  // gives the foreign row its time.
  struct Case {
    const char* retention_days = nullptr;
    bool timed_at_the_next_write = false;
  };
  for (const Case& c : {Case{"1", false}, Case{"0", true}}) {
    SCOPED_TRACE(c.retention_days);
    // An agent of its own for each case gives it a fresh spool, so the seeded row has id 1 both
    // times.
    const std::string agent = fmt::format("agent{}", c.retention_days);
    const auto perch = lay_perch(agent, fmt::format("s{}", c.retention_days));
    const auto spool = perch / "spool.db";
    const Env retention{{"KIV_RETENTION_DAYS", c.retention_days}};
    const auto deliver = [&](const char* body) {
      ASSERT_EQ(kiv({"deliver", agent, "friend"}, body, retention).code, 0);
    };
    // Opens and closes a connection for each statement, so the test holds no lock on the spool
    // when kiv runs next.
    const auto sql = [&](const std::string& statement) {
      SQLite::Database db(spool, SQLite::OPEN_READWRITE);
      return db.exec(statement);
    };
    const auto timed = [&] {
      SQLite::Database db(spool, SQLite::OPEN_READONLY);
      return db.execAndGet(
                   "SELECT count(*) FROM kiv_message_times WHERE id = 1 AND settled_at "
                   "IS NOT NULL")
                 .getInt() == 1;
    };
    testing::seed_spool(spool, "other", "settled elsewhere", 0, 0);
    deliver("first");  // kiv's first look
    // Acts as the other writer: the row becomes settled, but kiv_message_times gets no time for
    // it.
    sql("UPDATE messages SET delivered = 1 WHERE id = 1");
    deliver("second");
    // With a retention of 1 day the second deliver comes well within an hour of kiv's first look
    // and leaves the row untimed; with 0 days it looks again and times it.
    EXPECT_EQ(timed(), c.timed_at_the_next_write);
    if (!c.timed_at_the_next_write) {
      // kiv keeps the time of its last look under 'adopted_at'. Moving it back 3600 seconds makes
      // the next look due without waiting an hour.
      sql("UPDATE kiv_spool_state SET value = value - 3600 WHERE name = 'adopted_at'");
      deliver("an hour later");
      EXPECT_TRUE(timed());
    }
    // Removed once its retention has passed since that time, not before.
    const auto age = [&](std::int64_t seconds) {
      sql(fmt::format("UPDATE kiv_message_times SET settled_at = settled_at - {} WHERE id = 1",
                      seconds));
    };
    // For "1" this is 86400. The row is first aged by 86390 seconds, 10 short of the limit, and
    // must stay; 20 more make 86410 and it must go. For "0" the first step is skipped, as no time
    // lies within the retention. The 10 seconds are also the slack for the time the runs
    // themselves take.
    const std::int64_t retention_seconds = std::stoll(c.retention_days) * 86400;
    if (retention_seconds > 0) {
      age(retention_seconds - 10);
      deliver("within its retention");
      EXPECT_EQ(testing::count_rows(spool, 1), 1);
    }
    age(20);
    deliver("after its retention");
    // The agent never takes a hand-over in this test, so the foreign row is the only one that can
    // count as delivered.
    EXPECT_EQ(testing::count_rows(spool, 1), 0);
    EXPECT_FALSE(has(testing::read_bytes(spool), "settled elsewhere"));
  }
}

// A queued row has no settled time yet, so kiv's index of those times leaves it out: a deliver
// writes no index page for it. A spool an older kiv made, with every row's time indexed, is
// brought along by the next write, and its settled rows still go after their retention.
TEST_F(CliMessagesTest, OnlySettledTimesAreIndexedAlsoInASpoolAnOlderKivMade) {
  for (const bool older_kiv : {false, true}) {
    SCOPED_TRACE(older_kiv ? "a spool an older kiv made" : "a spool of this kiv's");
    const std::string agent = older_kiv ? "older" : "newer";
    const std::string session = agent + "-session";
    const auto spool = lay_perch(agent, session) / "spool.db";
    const auto deliver = [&](const char* body) {
      ASSERT_EQ(kiv({"deliver", agent, "friend"}, body).code, 0);
    };
    deliver("first");
    // The hand-over is what settles row 1 and gives it the time that is aged further down.
    EXPECT_EQ(bodies_in(context_of(hook_check(session))), std::vector<std::string>{"first"});
    if (older_kiv) {
      // Turns the spool into what an older kiv would have left: one index over the times of all
      // rows, and a note of its own that the spool was brought along.
      SQLite::Database db(spool, SQLite::OPEN_READWRITE);
      std::vector<std::string> indexes;
      // The names are collected before the first DROP, because SQLite refuses to drop an index
      // while a query on the same connection is still running.
      SQLite::Statement list(db, "SELECT name FROM pragma_index_list('kiv_message_times')");
      while (list.executeStep()) indexes.push_back(list.getColumn(0).getString());
      for (const std::string& name : indexes) db.exec(fmt::format("DROP INDEX \"{}\"", name));
      db.exec("CREATE INDEX kiv_message_times_settled ON kiv_message_times (settled_at)");
      db.exec("DELETE FROM kiv_spool_state WHERE name LIKE 'brought_along_%'");
      // Must be read after the DROP and CREATE statements, as each of them raises schema_version.
      // The DELETE and INSERT around it do not, so the number stored still matches the schema when
      // kiv opens the spool.
      const std::int64_t version = db.execAndGet("PRAGMA schema_version").getInt64();
      db.exec(fmt::format(
          "INSERT INTO kiv_spool_state (name, value) VALUES ('brought_along_2_at', {})", version));
    }
    deliver("second");
    {
      SQLite::Database db(spool, SQLite::OPEN_READONLY);
      SQLite::Statement list(db,
                             "SELECT name, partial FROM pragma_index_list('kiv_message_times')");
      // Exactly one index is expected: the full one has to be replaced, not left beside a new one.
      // The partial column is 1 for an index that has a WHERE clause.
      int indexes = 0;
      while (list.executeStep()) {
        ++indexes;
        EXPECT_EQ(list.getColumn(1).getInt(), 1) << list.getColumn(0).getString();
      }
      EXPECT_EQ(indexes, 1);
    }
    age_settled_row(spool, 1, 8);
    deliver("third");
    EXPECT_EQ(testing::count_rows(spool, 1), 0) << "the first went after its retention";
    EXPECT_EQ(bodies_in(context_of(hook_check(session))),
              (std::vector<std::string>{"second", "third"}));
  }
}

// kiv's indexes are made again by its next write when another writer dropped one.
TEST_F(CliMessagesTest, AnIndexAnotherWriterDroppedIsMadeAgain) {
  const auto perch = lay_perch("agent", "s1");
  const auto spool = perch / "spool.db";
  // Reads the schema through a connection that is closed again on return, so it cannot get in the
  // way of the next deliver.
  const auto has_index = [&] {
    SQLite::Database db(spool, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'kiv_messages_waiting'")
               .getInt() == 1;
  };
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "first").code, 0);
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "second").code, 0);
  // Stops here if the index was never made; the DROP below would then throw instead of giving a
  // clear failure.
  ASSERT_TRUE(has_index());
  // The temporary Database is destroyed at the end of this statement, so the connection is closed
  // before kiv writes again.
  SQLite::Database(spool, SQLite::OPEN_READWRITE).exec("DROP INDEX kiv_messages_waiting");
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "third").code, 0);
  EXPECT_TRUE(has_index());
  EXPECT_EQ(testing::count_rows(spool, 0), 3);
}

TEST_F(CliMessagesTest, AnInvalidRetentionSaysWhichValueCountsInOneLine) {
  lay_perch("agent", "s1");
  // None of these counts as a number of days, and a value that is refused must not cost a message:
  // deliver still exits with 0, the hook still hands over, and both name the value and the 7 days
  // used instead.
  for (const char* value : {"0.5", "-1", "36501", "7d"}) {
    const Env retention{{"KIV_RETENTION_DAYS", value}};
    const ProgramRun deliver = kiv({"deliver", "agent", "friend"}, "kept", retention);
    EXPECT_EQ(deliver.code, 0) << value << ": " << deliver.err;
    const ProgramRun check = hook_check("s1", "", retention);
    EXPECT_TRUE(has(context_of(check), ">kept</message>")) << value;
    for (const ProgramRun* run : {&deliver, &check}) {
      EXPECT_TRUE(has(run->err, fmt::format("KIV_RETENTION_DAYS='{}'", value))) << run->err;
      EXPECT_TRUE(has(run->err, "kept 7 days")) << run->err;
      // The first newline is also the last character. An empty text would pass this line too,
      // since npos equals size() - 1 when the size is 0; the checks above have already ruled that
      // out.
      EXPECT_EQ(run->err.find('\n'), run->err.size() - 1) << "one line: " << run->err;
    }
  }
  EXPECT_EQ(kiv({"deliver", "agent", "friend"}, "fine", {{"KIV_RETENTION_DAYS", "3"}}).err, "");
}

// --- bounds ---

constexpr std::size_t kOutputBound = 256 * 1024;

// Covers the whole way of a cut message: the hook shows its start with a note, the command in that
// note prints the rest, and the message behind it follows with the next hand-over.
TEST_F(CliMessagesTest, AMessageTooBigForOneHandOverIsCutAndShownWholeOnRequest) {
  const auto perch = lay_perch("agent", "s1");
  const std::string angles(1 << 20, '<');  // renders as 4 MiB of &lt;
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, angles).code, 0);
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "next one").code, 0);
  const ProgramRun run = hook_check("s1");
  EXPECT_LT(run.out.size(), kOutputBound);
  const std::string context = context_of(run);
  EXPECT_LE(utf16_units(context), kHostContextCap);
  // Each '<' shown takes the four characters of &lt;, so a quarter of the rendered body is the
  // number of message bytes that got through. 4000 characters in the context would mean 1000 bytes
  // shown.
  const std::size_t shown = bodies_in(context).at(0).size() / 4;
  // An eighth of the cap in message bytes is half of the cap once rendered, because each byte
  // takes four characters.
  EXPECT_GT(shown, kHostContextCap / 8) << "most of the room goes to the message";
  const std::string cut = fmt::format(
      "cut=\"{} of {} bytes left out; the whole message: ", angles.size() - shown, angles.size());
  ASSERT_TRUE(has(context, cut)) << context.substr(0, 200);
  // kiv by the path the hooks run, so the model's tool can run it as written.
  const std::size_t command_at = context.find(cut) + cut.size();
  // The command ends at the quote that closes the cut attribute. A quote within it would be
  // written &quot;, so it is still escaped here and is unescaped before the shell runs it.
  const std::string command =
      context.substr(command_at, context.find('"', command_at) - command_at);
  EXPECT_TRUE(has(command, "kiv") && command.ends_with(" show agent 1")) << command;
#ifndef _WIN32
  const ProgramRun run_as_written = CliFixture::run("/bin/sh", {"-c", xml_unescape(command)});
  EXPECT_EQ(run_as_written.out, angles) << run_as_written.err;
#endif
  EXPECT_TRUE(path_exists(perch / ".has-messages")) << "the next message waits";
  // The cut message counts as handed over: the next hook does not show it again or continue it,
  // but goes on with the message behind it.
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))), std::vector<std::string>{"next one"});

  const ProgramRun whole = kiv({"show", "agent", "1"});
  EXPECT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(whole.out, angles);
  struct Refusal {
    std::vector<std::string> args;
    std::string says;
  };
  // An id that does not exist, an id that is no number and an agent that does not exist each get a
  // message of their own and exit code 1.
  for (const auto& c : {Refusal{{"show", "agent", "99"}, "no message 99 for agent"},
                        Refusal{{"show", "agent", "1x"}, "invalid message id"},
                        Refusal{{"show", "nobody", "1"}, "no agent named 'nobody'"}}) {
    const ProgramRun refused = kiv(c.args);
    EXPECT_EQ(refused.code, 1) << c.says;
    EXPECT_TRUE(has(refused.err, c.says)) << refused.err;
  }
}

// Queues 50 messages, collects hand-overs until the marker is gone, and compares what arrived with
// what was sent. That shows in one go that nothing is lost, repeated, reordered or cut.
TEST_F(CliMessagesTest, EveryHandOverStaysUnderTheHostsCapAndTheRestFollowsInOrder) {
  struct Case {
    const char* what;
    std::string piece;
    int times;  // 300 characters a message
  };
  // Each costs the host differently: markup escapes grow, multi-byte characters count as one
  // unit, characters beyond the BMP as two.
  const Case cases[] = {
      {"ASCII", "a", 300},
      {"markup escapes", "<&>\"", 75},
      {"3-byte characters", "\xe2\x82\xac", 300},
      {"4-byte characters", "\xf0\x9f\x98\x80", 300},
      {"control bytes", "\x01\t", 150},
  };
  for (const auto& c : cases) {
    // The case's position in the array names its agent. This needs c to be a reference; the
    // address of a copy would not lie in the array.
    const std::string agent = fmt::format("agent{}", &c - cases);
    const std::string session = "s-" + agent;
    const auto perch = lay_perch(agent, session);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
      // The number in front makes each body unique, so a message that is lost, doubled or out of
      // place shows up in the comparison. With it an ASCII body takes 303 units and a body of
      // 4-byte characters 603.
      std::string body = fmt::format("{:02}:", i);
      for (int n = 0; n < c.times; ++n) body += c.piece;
      testing::seed_spool(perch / "spool.db", "friend", body, 1'700'000'000 + i, 0);
      // bodies_in returns bodies as they stand in the markup, so the expected ones are escaped the
      // same way.
      sent.push_back(xml_escape(body));
    }
    testing::write_bytes(perch / ".has-messages", "");
    // The greeting counts too: the first batch comes with it.
    const ProgramRun start = kiv({"hook-start"}, fmt::format(R"({{"session_id":"{}"}})", session),
                                 {{"KIV_AGENT", agent}});
    std::vector<std::string> contexts{context_of(start, "SessionStart")};
    // The marker is what tells a caller that more is waiting. It has to stay after a partial batch
    // and go with the last one, or this loop would end early or not at all.
    while (path_exists(perch / ".has-messages")) {
      // Fails the test instead of hanging if the marker never goes away.
      ASSERT_LT(contexts.size(), 50u) << c.what << ": the hand-overs never end";
      contexts.push_back(context_of(hook_check(session)));
    }
    EXPECT_GE(contexts.size(), 2u) << c.what << ": the cap held nothing back";
    std::vector<std::string> received;
    for (const auto& context : contexts) {
      EXPECT_LE(utf16_units(context), kHostContextCap) << c.what;
      // A message that no longer fits into a batch has to wait whole for the next one; only one
      // too big for a hand-over by itself is cut.
      EXPECT_FALSE(has(context, "cut=")) << c.what << ": no message needs cutting";
      for (auto& body : bodies_in(context)) received.push_back(std::move(body));
    }
    EXPECT_EQ(received, sent) << c.what << ": each once, in order";
    EXPECT_EQ(testing::count_rows(perch / "spool.db", 1), 50) << c.what;
  }
}

TEST_F(CliMessagesTest, ACutInboxMessageIsKeptWholeForShow) {
  const auto perch = lay_perch("agent", "s1");
  // Multi-byte characters, so the cut must fall between them.
  std::string body;
  while (body.size() < 600 * 1024) body += "\xc3\xa9<";
  // The reply line names the sender and is not part of the body: show prints the message without
  // it further down.
  testing::write_inbox_file(perch, "1700000000000000000", "__REPLY_TO__:friend\n" + body);
  const ProgramRun run = hook_check("s1");
  EXPECT_LT(run.out.size(), kOutputBound);
  const std::string context = context_of(run);  // parses: the cut left valid UTF-8
  EXPECT_TRUE(has(context, " show agent 1\"")) << context.substr(0, 200);
  // The file is gone from the inbox, so the full text must now be in the spool. It is there as row
  // 1, already marked delivered, which lets show find it without a second hand-over.
  EXPECT_TRUE(fs::is_empty(perch / "inbox"));
  EXPECT_EQ(kiv({"show", "agent", "1"}).out, body);
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 1), 1) << "kept as handed over";
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 0);
}

// Two files over the limit lie around a small one in name order. The small one must still get
// through, and both large ones are reported together on a single line.
TEST_F(CliMessagesTest, OversizedInboxFilesAreSetAsideNotRead) {
  const auto perch = lay_perch("agent", "s1");
  const auto big =
      testing::write_inbox_file(perch, "1700000000000000000", std::string((1 << 20) + 100, 'x'));
  const auto bigger =
      testing::write_inbox_file(perch, "1700000000000000002", std::string((2 << 20), 'y'));
  testing::write_inbox_file(perch, "1700000000000000001", "__REPLY_TO__:friend\nsmall");
  const ProgramRun run = hook_check("s1");
  EXPECT_EQ(bodies_in(context_of(run)), std::vector<std::string>{"small"});
  EXPECT_TRUE(has(run.err, "larger than 1 MiB")) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  EXPECT_FALSE(path_exists(big));
  EXPECT_FALSE(path_exists(bigger));
  // Set aside means renamed, not deleted: the content keeps its full size under a name that the
  // next hook no longer picks up.
  EXPECT_EQ(fs::file_size(perch / "inbox" / "1700000000000000000-99999.msg.too-big"),
            (1u << 20) + 100);
  const ProgramRun again = hook_check("s1");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "") << "said once";
}

TEST_F(CliMessagesTest, HelpSaysHowLongMessagesAreKeptAndHowToSeeACutOne) {
  const ProgramRun help = kiv({"--help"});
  EXPECT_TRUE(has(help.out, "show")) << help.out;
  EXPECT_TRUE(has(help.out, "KIV_RETENTION_DAYS")) << help.out;
  const ProgramRun show_help = kiv({"show", "--help"});
  EXPECT_TRUE(has(show_help.out, "kiv show AGENT ID")) << show_help.out;
  EXPECT_TRUE(has(show_help.out, "default 7")) << show_help.out;
}

// --- a busy spool ---

// A hand-over keeps the spool locked exclusively from its first read to its commit, as long as
// its reader takes to read the batch; the test's own connection holds that lock here, as a
// hand-over would while its host is slow.
TEST_F(CliMessagesTest, DeliverGoesThroughTheInboxWhileAHandOverHoldsTheSpool) {
  const auto perch = lay_perch("agent", "s1");
  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "before").code, 0);
  {
    // Opened in a scope of its own, so the connection and its lock are gone before the later runs.
    // The lock has to be held while deliver runs.
    SQLite::Database hand_over(perch / "spool.db", SQLite::OPEN_READWRITE);
    hand_over.exec("BEGIN EXCLUSIVE");
    // The short wait makes deliver give up on the lock quickly. It still succeeds, because the
    // inbox needs no access to the spool.
    const ProgramRun busy = kiv({"deliver", "agent", "friend"}, "while busy",
                                {{"KIV_LOCK_WAIT_MS", testing::kShortLockWaitMs}});
    EXPECT_EQ(busy.code, 0) << busy.err;
    EXPECT_TRUE(has(busy.out, "in the inbox")) << busy.out;
    EXPECT_TRUE(path_exists(perch / ".has-messages"));
    hand_over.exec("ROLLBACK");
  }

  ASSERT_EQ(kiv({"deliver", "agent", "friend"}, "after the lock").code, 0);
  // The order is the point here. Reading the whole spool first and the inbox after it could put
  // "after the lock" ahead of the older "while busy".
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))),
            (std::vector<std::string>{"before", "while busy", "after the lock"}))
      << "in the order they were queued";
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 0);
  EXPECT_FALSE(path_exists(perch / ".has-messages"));
}

TEST_F(CliMessagesTest, AMebibyteThroughTheInboxOfABusySpoolReachesTheAgentWhole) {
  const auto perch = lay_perch("agent", "s1");
  testing::seed_spool(perch / "spool.db", "friend", "first", 0, 0);
  const std::string body(1 << 20, 'm');  // the most deliver accepts
  {
    SQLite::Database holder(perch / "spool.db", SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock only. That is enough to keep deliver out of the spool, so the
    // message has to go through the inbox.
    holder.exec("BEGIN IMMEDIATE");
    const ProgramRun busy = kiv({"deliver", "agent", "friend"}, body,
                                {{"KIV_LOCK_WAIT_MS", testing::kShortLockWaitMs}});
    ASSERT_EQ(busy.code, 0) << busy.err;
    ASSERT_TRUE(has(busy.out, "in the inbox")) << busy.out;
    holder.exec("ROLLBACK");
  }
  const ProgramRun check = hook_check("s1");
  EXPECT_EQ(check.err, "");
  const std::vector<std::string> handed = bodies_in(context_of(check));
  ASSERT_EQ(handed.size(), 1u) << "the first message, then the start of the big one";
  EXPECT_EQ(handed[0], "first");
  // The big message did not go into the first batch behind "first". It comes with this second
  // hook, cut, and has become row 2 of the spool, where show finds its full text.
  const std::string rest = context_of(hook_check("s1"));
  EXPECT_TRUE(has(rest, " show agent 2\"")) << rest.substr(0, 300);
  EXPECT_EQ(kiv({"show", "agent", "2"}).out, body);
  EXPECT_TRUE(fs::is_empty(perch / "inbox")) << "nothing set aside";
}

// --- other writers ---

// An idle hook-check may answer "nothing waiting" without opening the spool, from what it noted
// the last time it looked. Whatever another writer does to the spool since, without raising the
// marker, must still reach the agent on the next check.
TEST_F(CliMessagesTest, WhatOtherWritersQueueWithoutTheMarkerIsHandedOver) {
  using Write = void (*)(const fs::path&);
  // Captures nothing, so it converts to the plain function pointer in Case; the two cases that
  // need more setup write their own.
  const auto insert = [](const fs::path& spool) {
    testing::seed_spool(spool, "friend", "news", 0, 0);
  };
  struct Case {
    const char* what;
    Write write;
  };
  // Each case leaves a different trace on disk. In WAL mode a write goes to a separate -wal file
  // first, PERSIST leaves the journal file in place after the commit, and a replaced spool is a
  // new file whose row ids start over. A note that looked at only one of these signs would miss
  // some of the writes.
  const Case cases[] = {
      {"a plain insert", insert},
      {"an insert in WAL mode",
       [](const fs::path& spool) {
         {
           // The mode is stored in the database file, so it still holds for the seeding below,
           // which opens a connection of its own.
           SQLite::Database db(spool, SQLite::OPEN_READWRITE);
           db.exec("PRAGMA journal_mode = WAL");
         }
         testing::seed_spool(spool, "friend", "news", 0, 0);
       }},
      {"an insert that leaves its journal",
       [](const fs::path& spool) {
         SQLite::Database db(spool, SQLite::OPEN_READWRITE);
         db.exec("PRAGMA journal_mode = PERSIST");
         db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('friend', 'news', 0)");
       }},
      {"a new spool in its place",
       [](const fs::path& spool) {
         fs::remove(spool);
         testing::seed_spool(spool, "friend", "news", 0, 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string agent = fmt::format("agent-{}", n);
    const std::string session = fmt::format("s{}", n++);
    const fs::path perch = lay_perch(agent, session);
    ASSERT_EQ(kiv({"deliver", agent, "friend"}, "first").code, 0) << c.what;
    EXPECT_EQ(bodies_in(context_of(hook_check(session))), std::vector<std::string>{"first"});
    // Two idle runs in a row, so that the second can answer from what the first one noted. That is
    // the state in which a foreign write could be overlooked.
    for (int idle = 0; idle < 2; ++idle) EXPECT_EQ(hook_check(session).out, "") << c.what;
    c.write(perch / "spool.db");
    // Guards the test itself: with the marker raised, the next check would look into the spool
    // anyway and prove nothing.
    ASSERT_FALSE(path_exists(perch / ".has-messages")) << c.what;
    EXPECT_EQ(bodies_in(context_of(hook_check(session))), std::vector<std::string>{"news"})
        << c.what;
    EXPECT_EQ(hook_check(session).out, "") << c.what;
  }
}

// A row another writer queues again, below rows kiv has already handed over, still waits: no
// reader may skip what lies below the newest row it saw handed over.
TEST_F(CliMessagesTest, AHandedOverRowQueuedAgainByAnotherWriterIsHandedOverAgain) {
  const fs::path perch = lay_perch("alice", "s1");
  ASSERT_EQ(kiv({"deliver", "alice", "friend"}, "first").code, 0);
  ASSERT_EQ(kiv({"deliver", "alice", "friend"}, "second").code, 0);
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(hook_check("s1").out, "");
  {
    SQLite::Database db(perch / "spool.db", SQLite::OPEN_READWRITE);
    // "first" is row 1 and lies below row 2, which stays settled. A reader that started above the
    // highest row handed over would not see it.
    db.exec("UPDATE messages SET delivered = 0 WHERE body = 'first'");
  }
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))), std::vector<std::string>{"first"});
  EXPECT_EQ(hook_check("s1").out, "");
}

// The "pending" count `kiv list --json` gives for `agent`.
Json listed_pending(const ProgramRun& list, const std::string& agent) {
  // The listing has one JSON object to a line, so each line is parsed by itself.
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    const Json row = Json::parse(line);
    if (row.at("name") == agent) return row.at("pending");
  }
  // Marks the test as failed and returns a null value, which equals no number, so the caller's
  // comparison fails as well.
  ADD_FAILURE() << agent << " not listed: " << list.out;
  return {};
}

// Rows kiv settled stay for the retention period, and its readers start above them. Whatever
// another writer then does below them, without raising the marker, is counted and reaches the
// agent: what a reader skips it takes on trust only while nobody else has written since kiv.
TEST_F(CliMessagesTest, WhatAnotherWriterChangesBelowTheSettledRowsIsHandedOver) {
  struct Case {
    const char* what;
    const char* statements;
    const char* body;  // handed over afterwards
  };
  // Before each change row 1 is delivered and rows 2 and 3 count as expired, so nothing is
  // pending. The first case adds row 0, below them all. The second and third take away the ground
  // for treating row 2 as expired: its record is gone, or dated before the row's end. The fourth
  // sets the ttl of row 3 to 0, which means it does not expire.
  const Case cases[] = {
      {"queues a row under a low id",
       "INSERT INTO messages (id, from_id, body, created_at) VALUES (0, 'friend', 'news', 0)",
       "news"},
      {"forgets kiv's record of an expiry", "DELETE FROM kiv_message_times WHERE id = 2", "alive"},
      {"moves kiv's record of an expiry before the row's end",
       "UPDATE kiv_message_times SET settled_at = 0 WHERE id = 2", "alive"},
      {"gives an expired row a life without end",
       "UPDATE messages SET ttl_seconds = 0 WHERE id = 3", "lapsed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string agent = fmt::format("agent-{}", n);
    const std::string session = fmt::format("s{}", n++);
    const fs::path spool = lay_perch(agent, session) / "spool.db";
    ASSERT_EQ(kiv({"deliver", agent, "friend"}, "first").code, 0);
    {
      // Row 2 ends in an hour, but kiv found it expired while the clock stood hours ahead; row
      // 3's ttl ran out long ago.
      SQLite::Database other(spool, SQLite::OPEN_READWRITE);
      // Created an hour ago with a ttl of two hours, the row ends an hour from now. The record
      // added below is dated two hours from now, after that end, and so reads as an expiry kiv has
      // found.
      SQLite::Statement alive(other,
                              "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds) "
                              "VALUES (2, 'friend', 'alive', ?1 - 3600, 7200)");
      alive.bind(1, unix_now());
      alive.exec();
      SQLite::Statement settled(
          other, "INSERT INTO kiv_message_times (id, settled_at) VALUES (2, ?1 + 7200)");
      settled.bind(1, unix_now());
      settled.exec();
      other.exec(
          "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds) "
          "VALUES (3, 'friend', 'lapsed', 0, 60)");
    }
    EXPECT_EQ(bodies_in(context_of(hook_check(session))), std::vector<std::string>{"first"});
    EXPECT_EQ(hook_check(session).out, "");
    // The baseline for the count of 1 below: the live row 2 is not counted as long as kiv's record
    // of its expiry stands.
    EXPECT_EQ(listed_pending(kiv({"list", "--json"}), agent), 0);
    {
      SQLite::Database other(spool, SQLite::OPEN_READWRITE);
      other.exec(c.statements);
    }
    ASSERT_FALSE(path_exists(spool.parent_path() / ".has-messages"));
    EXPECT_EQ(listed_pending(kiv({"list", "--json"}), agent), 1);
    EXPECT_EQ(bodies_in(context_of(hook_check(session))), std::vector<std::string>{c.body});
    EXPECT_EQ(hook_check(session).out, "");
  }
}

// However many rows kiv found expired, and whatever the writes since (another kiv's, another
// writer's), none is handed over or counted, and each goes once the retention has passed.
TEST_F(CliMessagesTest, ExpiredRowsAreNeverHandedOverAndGoAfterTheRetention) {
  // Ids in order of queuing: three lapsed rows 1 to 3, "first" 4, "lapsed too" 5, "second" 6 and
  // "third" 7. The lapsed ones were created at time 0 with a ttl of 60 seconds.
  const fs::path perch = lay_perch("alice", "s1");
  const fs::path spool = perch / "spool.db";
  for (int i = 0; i < 3; ++i) testing::seed_spool(spool, "friend", "lapsed", 0, 60);
  ASSERT_EQ(kiv({"deliver", "alice", "friend"}, "first").code, 0);
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))), std::vector<std::string>{"first"});
  testing::seed_spool(spool, "friend", "lapsed too", 0, 60);
  ASSERT_EQ(kiv({"deliver", "alice", "friend"}, "second").code, 0);
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))), std::vector<std::string>{"second"});
  EXPECT_EQ(hook_check("s1").out, "");
  EXPECT_EQ(listed_pending(kiv({"list", "--json"}), "alice"), 0);
  // Rows 1, 2, 3 and 5. Expired rows keep delivered = 0, so this column alone does not tell
  // whether a message still waits.
  EXPECT_EQ(testing::count_rows(spool, 0), 4) << "kept, never handed over";
  // The helper fails if kiv has no time for a row, so this also shows that each expired row was
  // given one, row 5 included, which came after the first hand-over.
  for (const std::int64_t id : {1, 2, 3, 5}) age_settled_row(spool, id, 8);
  ASSERT_EQ(kiv({"deliver", "alice", "friend"}, "third").code, 0);
  EXPECT_EQ(testing::count_rows(spool, 0), 1) << "only the third waits";
  EXPECT_EQ(bodies_in(context_of(hook_check("s1"))), std::vector<std::string>{"third"});
  EXPECT_FALSE(has(testing::read_bytes(spool), "lapsed")) << "overwritten";
}

// --- diagnostics ---

TEST_F(CliMessagesTest, DiagnosticsShowOutsideTextEscaped) {
  lay_perch("agent", "s1");
  const ProgramRun check =
      kiv({"hook-check"}, "{\"session_id\":\"\\u001b]0;owned\\u0007\\u0000\\r\\nx\"}");
  EXPECT_EQ(check.code, 0);
  EXPECT_TRUE(has(check.err, "session '\\x1b]0;owned\\x07\\x00\\r\\nx'")) << check.err;
  // Here the ESC byte is in the argument itself, and the refused id is quoted back in the error.
  const ProgramRun show = kiv({"show", "agent", "1\x1b[2J"});
  EXPECT_EQ(show.code, 1);
  EXPECT_TRUE(has(show.err, "'1\\x1b[2J'")) << show.err;
  for (const ProgramRun* run : {&check, &show}) {
    EXPECT_EQ(run->err.find('\x1b'), std::string::npos);
    EXPECT_EQ(run->err.find('\r'), std::string::npos);
    EXPECT_EQ(run->err.find('\n'), run->err.size() - 1) << "one line: " << run->err;
  }
}

// A session id another writer put into info.json reaches the listing as visible escapes.
TEST_F(CliMessagesTest, ListShowsAPlantedSessionIdEscaped) {
  lay_perch("agent", "s\\u001b[2J\\r");  // JSON escapes: info.json holds ESC and CR
  const ProgramRun list = kiv({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // Unlike a message body, which show passes on unchanged when its output is no terminal, the
  // listing is escaped here even though the test captures it.
  EXPECT_TRUE(has(list.out, "s\\x1b[2J\\r")) << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(list.out.find('\r'), std::string::npos);
}

// Given on the command line, a session id comes back on register's success line escaped.
TEST_F(CliMessagesTest, RegisterShowsTheSessionIdEscaped) {
  const ProgramRun run = kiv({"register", "agent", "--session", "s\x1b[2J\r"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "registered agent for session s\\x1b[2J\\r\n");
}

// --- events ---

TEST_F(CliMessagesTest, EventsThatCannotCarryContextLeaveEverythingPending) {
  // One message waits in the spool and one in the inbox, so each refused event is checked against
  // both ways in.
  const auto perch = lay_perch("agent", "s1");
  testing::seed_spool(perch / "spool.db", "friend", "from the spool", 0, 0);
  testing::write_bytes(perch / ".has-messages", "");
  testing::write_inbox_file(perch, "1700000000000000000", "__REPLY_TO__:friend\nfrom the inbox");
  // The last name differs from an accepted one in case only: event names have to match exactly.
  for (const char* event : {"PreToolUse", "Stop", "Notification", "SubagentStop", "posttooluse"}) {
    // Laid anew for each event, because the run before has removed it.
    testing::write_bytes(perch / ".idle-ready", "");
    const ProgramRun run = hook_check("s1", event);
    EXPECT_EQ(run.code, 0) << event;
    EXPECT_EQ(run.out, "") << event;
    EXPECT_TRUE(has(run.err, event)) << event << ": " << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_FALSE(path_exists(perch / ".idle-ready")) << event << ": the agent is busy";
    EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 1) << event;
    EXPECT_TRUE(path_exists(perch / ".has-messages")) << event;
    // The inbox file must keep its place and its bytes, including the reply line. The helper adds
    // the -99999.msg part to the name it is given.
    EXPECT_EQ(testing::read_bytes(perch / "inbox" / "1700000000000000000-99999.msg"),
              "__REPLY_TO__:friend\nfrom the inbox");
  }
  // The events that can carry context. The first of them also brings the two messages held back so
  // far, so the check looks for the new body within the context instead of comparing all of it.
  for (const char* event : {"UserPromptSubmit", "PostToolUse", "PostToolUseFailure"}) {
    testing::seed_spool(perch / "spool.db", "friend", fmt::format("for {}", event), 0, 0);
    const std::string context = context_of(hook_check("s1", event), event);
    EXPECT_TRUE(has(context, fmt::format(">for {}</message>", event))) << context;
  }
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 0);
}

TEST_F(CliMessagesTest, SubagentHooksLeaveMessagesAndStateAlone) {
  const auto perch = lay_perch("agent", "s1");
  testing::seed_spool(perch / "spool.db", "friend", "for the main agent", 0, 0);
  testing::write_bytes(perch / ".has-messages", "");
  testing::write_inbox_file(perch, "1700000000000000000", "__REPLY_TO__:friend\nfrom the inbox");
  // Builds hook input with the main agent's session id, s1. The agent_id field is what sets it
  // apart from a call by the main agent.
  const auto subagent = [](std::string_view event) {
    return fmt::format(R"({{"session_id":"s1","agent_id":"a7","agent_type":"general-purpose",)"
                       R"("hook_event_name":"{}","tool_name":"Bash"}})",
                       event);
  };
  // Both starting states are needed: with the file there, a subagent's tool use must not remove
  // it; without it, a subagent's stop must not create it.
  for (const bool idle : {true, false}) {
    if (idle) {
      testing::write_bytes(perch / ".idle-ready", "");
    } else {
      remove_if_present(perch / ".idle-ready");
    }
    for (const auto& [command, event] :
         std::vector<std::pair<std::string, std::string>>{{"hook-check", "PostToolUse"},
                                                          {"hook-check", "PostToolUseFailure"},
                                                          {"hook-idle", "SubagentStop"},
                                                          {"hook-idle", "Stop"}}) {
      const ProgramRun run = kiv({command}, subagent(event));
      EXPECT_EQ(run.code, 0) << command << " " << event;
      EXPECT_EQ(run.out, "") << command << " " << event;
      EXPECT_EQ(run.err, "") << command << " " << event;
      EXPECT_EQ(path_exists(perch / ".idle-ready"), idle) << command << " " << event;
    }
  }
  EXPECT_EQ(testing::count_rows(perch / "spool.db", 0), 1);
  EXPECT_TRUE(path_exists(perch / ".has-messages"));
  EXPECT_TRUE(path_exists(perch / "inbox" / "1700000000000000000-99999.msg"));
  // The same session without a subagent gets both messages, so the runs above held them back and
  // did not use them up.
  const std::string context = context_of(hook_check("s1", "PostToolUse"));
  EXPECT_EQ(bodies_in(context), (std::vector<std::string>{"for the main agent", "from the inbox"}));
}

// PreToolUse is an event that draws a diagnostic when messages are waiting. With nothing to hold
// back it must stay silent, or each tool call would add a line of noise.
TEST_F(CliMessagesTest, PreToolUseWithNothingWaitingSaysNothing) {
  lay_perch("agent", "s1");
  const ProgramRun run = hook_check("s1", "PreToolUse");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace kiv
