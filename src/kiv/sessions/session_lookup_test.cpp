#include "kiv/sessions/session_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "kiv/os/files.h"
#include "kiv/testing/kivery_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

class SessionTest : public testing::KiveryFixture {};

TEST_F(SessionTest, MissThenScanWritesTheCache) {
  lay("other-agent", "s-other");
  lay("cache-agent", "test-session-cache-006");
  EXPECT_FALSE(path_exists(kivery_.session_cache()));
  const auto lookup = find_agent(kivery_, "test-session-cache-006");
  EXPECT_EQ(lookup.agent, "cache-agent");
  EXPECT_FALSE(lookup.cache_problem);
  EXPECT_EQ(cache(), nlohmann::json({{"test-session-cache-006", "cache-agent"}}));
}

TEST_F(SessionTest, TrustedCacheHitNeedsNoScanAndNoWrite) {
  lay("cache-agent", "s1");
  write_cache("{\"s1\":\"cache-agent\",\"zz\":\"gone-agent\"}");
  EXPECT_EQ(find_agent(kivery_, "s1").agent, "cache-agent");
  // A hit leaves the file as it was (the stale entry is only dropped on a write).
  EXPECT_EQ(testing::read_bytes(kivery_.session_cache()),
            "{\"s1\":\"cache-agent\",\"zz\":\"gone-agent\"}");
}

TEST_F(SessionTest, StaleHitFallsBackToTheScan) {
  lay("old-agent", "s-new-for-old");  // the cached perch now names another session
  lay("new-agent", "s1");
  write_cache("{\"s1\":\"old-agent\"}");
  EXPECT_EQ(find_agent(kivery_, "s1").agent, "new-agent");
  EXPECT_EQ(cache()["s1"], "new-agent");
}

TEST_F(SessionTest, WriteBackMergesAndDropsEntriesWithoutPerch) {
  lay("kept-agent", "s-kept");
  lay("found-agent", "s-found");
  write_cache("{\"s-kept\":\"kept-agent\",\"s-gone\":\"gone-agent\",\"s-bad\":\"../x\",\"n\":5}");
  EXPECT_EQ(find_agent(kivery_, "s-found").agent, "found-agent");
  EXPECT_EQ(cache(), nlohmann::json({{"s-kept", "kept-agent"}, {"s-found", "found-agent"}}));
}

TEST_F(SessionTest, CorruptCacheIsIgnoredAndReplaced) {
  lay("cache-agent", "s1");
  for (const char* text : {"", "{", "[1,2]", "\xff\xfe garbage"}) {
    write_cache(text);
    EXPECT_EQ(find_agent(kivery_, "s1").agent, "cache-agent") << text;
    EXPECT_EQ(cache(), nlohmann::json({{"s1", "cache-agent"}}));
  }
}

// Caches in the compact form kiv writes and in forms only the JSON parser reads must give the
// same hit, with no rewrite.
TEST_F(SessionTest, EveryFormOfAHitIsTrustedUnchanged) {
  lay("cache-agent", "s1");
  lay("other-agent", "s2");
  for (const char* text : {
           "{\"s1\":\"cache-agent\"}",
           "{\"s0\":\"other-agent\",\"s1\":\"cache-agent\",\"s2\":\"other-agent\"}",
           "{\"s1\":\"other-agent\",\"s1\":\"cache-agent\"}",  // repeated: the last one holds
           "{ \"s1\" : \"cache-agent\" }\n",
           "{\"\\u0073\\u0031\":\"cache-agent\",\"x\":\"caf\xc3\xa9\"}",
           "{\"n\":5,\"s1\":\"cache-agent\"}",
       }) {
    write_cache(text);
    EXPECT_EQ(find_agent(kivery_, "s1").agent, "cache-agent") << text;
    EXPECT_EQ(testing::read_bytes(kivery_.session_cache()), text);
  }
}

// A cache holding the entry but broken further on is corrupt as a whole: scanned and replaced.
TEST_F(SessionTest, EntryInACorruptCacheIsNotTrusted) {
  lay("cache-agent", "s1");
  for (const char* text :
       {"{\"s1\":\"cache-agent\"", "{\"s1\":\"cache-agent\",}", "{\"s1\":\"cache-agent\"} x",
        "{\"s1\":\"cache-agent\",\"s2\":\"\xff\"}"}) {
    write_cache(text);
    EXPECT_EQ(find_agent(kivery_, "s1").agent, "cache-agent") << text;
    EXPECT_EQ(cache(), nlohmann::json({{"s1", "cache-agent"}})) << text;
  }
}

TEST_F(SessionTest, MalformedInfoInAnotherPerchIsSkipped) {
  lay("broken-agent", "s1");
  testing::write_bytes(kivery_.dir() / "broken-agent" / "info.json", "{\"session_id\":");
  std::filesystem::create_directories(kivery_.dir() / "empty-dir");
  lay("good-agent", "s1");
  EXPECT_EQ(find_agent(kivery_, "s1").agent, "good-agent");
}

TEST_F(SessionTest, NothingFoundIsNoError) {
  EXPECT_FALSE(find_agent(kivery_, "s1").agent);  // no kivery at all
  EXPECT_FALSE(path_exists(kivery_.dir()));
  lay("agent", "s1");
  EXPECT_FALSE(find_agent(kivery_, "unknown").agent);
  EXPECT_FALSE(path_exists(kivery_.session_cache()));
}

TEST_F(SessionTest, UnwritableCacheStillFindsTheAgent) {
  lay("agent", "s1");
  std::filesystem::create_directories(kivery_.session_cache() /
                                      "blocker");  // a directory in the way
  const auto lookup = find_agent(kivery_, "s1");
  EXPECT_EQ(lookup.agent, "agent");
  EXPECT_TRUE(lookup.cache_problem);
}

// --- Sessions that no agent holds ---

class NobodysSessionTest : public SessionTest {
 protected:
  // A lookup an hour after the last change of the perches.
  SessionLookup find_later(const std::string& session) const {
    return find_agent(kivery_, session,
                      std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  }
  // Whether the last lookups left `session` in the memory of sessions nobody holds.
  bool remembered(const std::string& session) const {
    const auto path = kivery_.dir() / ".lookup" / "nobody";
    if (!path_exists(path)) return false;
    const auto lines = testing::lines_of(testing::read_bytes(path));
    return std::find(lines.begin(), lines.end(), session) != lines.end();
  }
  // What another writer does to an existing perch: info.json rewritten, the kivery untouched.
  void rename_session_in_place(const std::string& agent, const std::string& session) {
    testing::write_bytes(kivery_.dir() / agent / "info.json",
                         "{\"kiv_id\":\"" + agent + "\",\"session_id\":\"" + session + "\"}");
  }
};

TEST_F(NobodysSessionTest, IsRememberedUntilThePerchesChange) {
  lay("agent", "s1");
  note_perches_changed(kivery_);  // as `kiv register` leaves it
  EXPECT_FALSE(find_later("s-none").agent);
  rename_session_in_place("agent", "s-none");
  EXPECT_FALSE(find_later("s-none").agent) << "remembered: no scan";
  EXPECT_FALSE(path_exists(kivery_.session_cache()));

  note_perches_changed(kivery_);
  EXPECT_EQ(find_later("s-none").agent, "agent");
}

TEST_F(NobodysSessionTest, APerchAddedByAnotherWriterEndsTheMemory) {
  lay("agent", "s1");
  note_perches_changed(kivery_);
  // The perches as they were an hour ago, so that the next change is surely a later time.
  std::error_code ec;
  std::filesystem::last_write_time(
      kivery_.dir(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ec);
  if (ec) GTEST_SKIP() << "a directory's time cannot be set here: " << ec.message();
  EXPECT_FALSE(find_agent(kivery_, "s-late").agent);
  EXPECT_FALSE(find_agent(kivery_, "s-late").agent);
  lay("late-agent", "s-late");
  EXPECT_EQ(find_agent(kivery_, "s-late").agent, "late-agent");
}

TEST_F(NobodysSessionTest, IsNotRememberedWhileTheKiveryIsFreshlyChanged) {
  lay("agent", "s1");
  note_perches_changed(kivery_);
  // Just after the change: a writer may still be filling its perch in.
  EXPECT_FALSE(find_agent(kivery_, "s-none").agent);
  rename_session_in_place("agent", "s-none");
  EXPECT_EQ(find_agent(kivery_, "s-none").agent, "agent");
}

// A perch being written, cut short before its info.json, or one that cannot be read may name
// the session once it changes: it does not keep the memory from being made, and every lookup
// looks at it again.
TEST_F(NobodysSessionTest, APerchWithoutAReadableInfoJsonIsWatched) {
  lay("agent", "s1");
  lay("half-made", "s1");
  testing::write_bytes(kivery_.dir() / "half-made" / "info.json", "{\"session_id\":");
  lay("cut-short", "s1");
  std::filesystem::remove(kivery_.dir() / "cut-short" / "info.json");
  note_perches_changed(kivery_);
  for (const char* agent : {"half-made", "cut-short"}) {
    SCOPED_TRACE(agent);
    const std::string session = std::string("s-") + agent;
    EXPECT_FALSE(find_later(session).agent);
    EXPECT_TRUE(remembered(session));
    rename_session_in_place(agent, session);
    EXPECT_EQ(find_later(session).agent, agent);
  }
}

// The memory cannot see an info.json that another writer rewrites in place without reading
// every perch; it lapses instead, and any scan reads every perch anyway.
TEST_F(NobodysSessionTest, AnInfoJsonRewrittenInPlaceIsSeenWhenTheMemoryLapsesOrByTheNextScan) {
  lay("agent", "s1");
  note_perches_changed(kivery_);
  const auto then = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(find_agent(kivery_, "s-late", then).agent);
  rename_session_in_place("agent", "s-late");
  EXPECT_FALSE(find_agent(kivery_, "s-late", then + std::chrono::seconds(29)).agent);
  EXPECT_EQ(find_agent(kivery_, "s-late", then + std::chrono::seconds(30)).agent, "agent");

  EXPECT_FALSE(find_agent(kivery_, "s-next", then).agent);
  rename_session_in_place("agent", "s-next");
  EXPECT_FALSE(find_agent(kivery_, "s-other", then).agent) << "a scan, which reads every perch";
  EXPECT_EQ(find_agent(kivery_, "s-next", then).agent, "agent");

  EXPECT_FALSE(find_agent(kivery_, "s-back", then).agent);
  rename_session_in_place("agent", "s-back");
  EXPECT_EQ(find_agent(kivery_, "s-back", then - std::chrono::minutes(1)).agent, "agent")
      << "a clock set back does not stretch the memory";
}

TEST_F(NobodysSessionTest, TheMemoryStaysSmall) {
  lay("agent", "s1");
  for (int i = 0; i < 300; ++i) {
    EXPECT_FALSE(find_later("s-" + std::to_string(i)).agent);
  }
  const std::string record = testing::read_bytes(kivery_.dir() / ".lookup" / "nobody");
  EXPECT_LE(std::count(record.begin(), record.end(), '\n'), 4 + 128);
  for (int i = 300 - 128; i < 300; ++i) {
    EXPECT_TRUE(remembered("s-" + std::to_string(i))) << "the latest ones are kept whole";
  }
  rename_session_in_place("agent", "s-299");
  EXPECT_FALSE(find_later("s-299").agent) << "the latest one is kept";
  rename_session_in_place("agent", "s-0");
  EXPECT_EQ(find_later("s-0").agent, "agent") << "the oldest went";
}

TEST_F(NobodysSessionTest, AnEmptySessionIdIsNobodys) {
  lay("released", "");
  EXPECT_FALSE(find_later("").agent);
}

}  // namespace
}  // namespace kiv
