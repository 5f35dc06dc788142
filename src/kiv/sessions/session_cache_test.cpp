#include "kiv/sessions/session_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/os/files.h"
#include "kiv/testing/kivery_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

class SessionCacheTest : public testing::KiveryFixture {};

std::optional<std::string> parsed_entry(const std::string& text, const std::string& session) {
  const CacheEntries entries = parse_session_cache(text);
  const auto it = entries.find(session);
  return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST_F(SessionCacheTest, RememberReplacesTheAgentsEarlierSession) {
  lay("agent", "s2");
  lay("other", "s-other");
  write_cache("{\"s1\":\"agent\",\"s-other\":\"other\"}");
  remember_session(kivery_, "s2", "agent");
  EXPECT_EQ(cache(), nlohmann::json({{"s2", "agent"}, {"s-other", "other"}}));
}

// The fast scan takes the compact form kiv writes and reads it to the same entry as the parser;
// anything else it declines, and the parser decides.
TEST(SessionCacheScanTest, TakesTheCompactFormAndAgreesWithTheParser) {
  struct Case {
    const char* text = "";
    const char* session = "";
    bool plain = false;
    std::optional<std::string> agent;
  };
  const Case cases[] = {
      {R"({})", "s1", true, std::nullopt},
      {R"({"s1":"a"})", "s1", true, "a"},
      {R"({"s0":"x","s1":"a","s2":"b"})", "s1", true, "a"},
      {R"({"s0":"x","s1":"a","s2":"b"})", "s2", true, "b"},
      {R"({"s1":"a","s1":"b"})", "s1", true, "b"},  // repeated: the last one, as the parser
      {R"({"s10":"a","s":"b"})", "s1", true, std::nullopt},
      {R"({"":"a"})", "", true, "a"},
      {R"({ "s1": "a" })", "s1", false, "a"},
      {"{\"s1\":\"a\"}\n", "s1", false, "a"},
      {R"({"s\u0031":"a"})", "s1", false, "a"},
      {"{\"s1\":\"\xc3\xa4\"}", "s1", false, "\xc3\xa4"},
      {R"({"s1":5})", "s1", false, std::nullopt},
      {R"({"s1":"a"}})", "s1", false, std::nullopt},
      {R"({"s1":"a")", "s1", false, std::nullopt},
      {R"({"s1":"a",})", "s1", false, std::nullopt},
      {R"({"s1""a"})", "s1", false, std::nullopt},
      {R"(["s1","a"])", "s1", false, std::nullopt},
      {"", "s1", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const CacheScan scan = scan_session_cache(c.text, c.session);
    const auto parsed = parsed_entry(c.text, c.session);
    EXPECT_EQ(scan.plain, c.plain) << c.text;
    EXPECT_EQ(parsed, c.agent) << c.text;
    if (scan.plain) {
      EXPECT_EQ(scan.agent, parsed) << c.text;
    }
  }
}

TEST_F(SessionCacheTest, TheCacheKivWritesIsTheFormTheFastScanTakes) {
  lay("a1", "s1");
  lay("a2", "s2");
  remember_session(kivery_, "s1", "a1");
  remember_session(kivery_, "s2", "a2");
  const std::string text = testing::read_bytes(kivery_.session_cache());
  for (const auto& [session, agent] : {std::pair{"s1", "a1"}, std::pair{"s2", "a2"}}) {
    const CacheScan scan = scan_session_cache(text, session);
    EXPECT_TRUE(scan.plain) << text;
    EXPECT_EQ(scan.agent, agent) << text;
  }
}

// A big cache of kiv's form is searched by position; it must find exactly what the parser
// finds, for every session in it and between them, whatever the lengths of its entries.
TEST_F(SessionCacheTest, TheSearchByPositionFindsWhatTheParserFinds) {
  CacheEntries entries;
  for (int i = 0; i < 3000; ++i) {
    entries.emplace(fmt::format("s-{:05}{}", i * 2, std::string(i % 40, 'x')),
                    fmt::format("agent-{}", i % 97));
  }
  const std::string text = nlohmann::json(entries).dump();
  lay("agent-0", "s-00000");
  write_cache(text);
  std::vector<std::string> asked{"", "a", "s-", "t", "s-99999"};
  for (int i = 0; i < 6000; i += 7) {
    asked.push_back(fmt::format("s-{:05}{}", i, std::string((i / 2) % 40, 'x')));
    asked.push_back(fmt::format("s-{:05}", i));
  }
  int found = 0;
  for (const std::string& session : asked) {
    const CacheProbe probe = probe_session_cache(kivery_, session);
    EXPECT_TRUE(probe.answered) << session;
    EXPECT_EQ(probe.agent, parsed_entry(text, session)) << session;
    found += probe.agent ? 1 : 0;
  }
  EXPECT_GT(found, 400);
  // Forms it leaves to the whole read: small, another writer's layout, not framed as kiv's.
  for (const std::string& other :
       {std::string(R"({"s-00000":"agent-0"})"), nlohmann::json(entries).dump(1),
        text.substr(0, text.size() - 1), text + " "}) {
    write_cache(other);
    EXPECT_FALSE(probe_session_cache(kivery_, "s-00000").answered) << other.size();
  }
}

}  // namespace
}  // namespace kiv
