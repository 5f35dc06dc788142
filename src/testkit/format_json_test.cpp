// The JSON report: every line parses, members stand in the documented order.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/check.h"
#include "testkit/formatter.h"
#include "testkit/runner_test_support.h"

namespace testkit {
namespace {

using Json = nlohmann::ordered_json;
using testing::lines_of;
using testing::run;

// A fixed place that is both thrown with the failure and used to build the expected text, so edits
// that move the throw do not break the comparison.
const std::source_location kSite = std::source_location::current();

void prints_and_passes() { std::cout << "hello\n"; }
void prints_and_fails() {
  std::cout << "seen\n";
  throw Failure("wrong answer", kSite);
}
// The bytes FF and FE cannot occur in UTF-8. The output also lacks a final line feed, so the
// formatter has to add one before the failure text.
void prints_bad_bytes_and_fails() {
  std::cout << "\xFF\xFE raw";
  fail("bad bytes");
}

// One record for each shape of result: passed, failed, ignored with a reason and ignored without
// one. The names matter too, because tests below select records by parts of them.
const std::vector<TestRecord> kRecords = {
    make_record("a_passes", &prints_and_passes, "t.cpp", 1, 4),
    make_record("b_fails", &prints_and_fails, "t.cpp", 2, 4),
    make_record("c_ignored", &prints_and_passes, "t.cpp", 3, 4, Ignore{"needs a network"}),
    make_record("d_ignored", &prints_and_passes, "t.cpp", 4, 4, Ignore{})};

// Json::parse throws on a malformed line, which fails the calling test. Parsing into ordered_json
// keeps the member order of the text, so a later dump or key list still shows it.
std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> parsed;
  for (const std::string& line : lines_of(out)) parsed.push_back(Json::parse(line));
  return parsed;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The line with its run time taken out, after checking it is a plausible number.
std::string without_exec_time(Json line) {
  // The parameter is a copy, so erasing the member leaves the caller's object whole. The key check
  // after the comparison loop relies on that.
  if (line.contains("exec_time")) {
    EXPECT_TRUE(line["exec_time"].is_number());
    EXPECT_GE(line["exec_time"].get<double>(), 0.0);
    line.erase("exec_time");
  }
  return line.dump();
}

// The json format is refused without -Z unstable-options. A single thread keeps the started and
// finished lines of different tests from interleaving.
const std::vector<std::string> kJson = {"--format",         "json",           "-Z",
                                        "unstable-options", "--test-threads", "1"};

TEST(JsonFormatTest, EventsInOrderWithMembersInOrder) {
  const auto result = run(kJson, kRecords);
  EXPECT_EQ(result.status, kExitFailed);
  const auto lines = json_lines(result.out);
  const std::string failure = fmt::format("seen\nb_fails failed at {}:{}:{}:\nwrong answer\n",
                                          kSite.file_name(), kSite.line(), kSite.column());
  // The failed line is built through Json rather than written out, because its text holds line
  // feeds and a source path that may need escaping.
  const std::vector<std::string> expected = {
      R"({"type":"suite","event":"started","test_count":4})",
      R"({"type":"test","event":"started","name":"a_passes"})",
      R"({"type":"test","name":"a_passes","event":"ok"})",
      R"({"type":"test","event":"started","name":"b_fails"})",
      Json({{"type", "test"}, {"name", "b_fails"}, {"event", "failed"}, {"stdout", failure}})
          .dump(),
      R"({"type":"test","event":"started","name":"c_ignored"})",
      R"({"type":"test","name":"c_ignored","event":"ignored","message":"needs a network"})",
      R"({"type":"test","event":"started","name":"d_ignored"})",
      R"({"type":"test","name":"d_ignored","event":"ignored"})",
      R"({"type":"suite","event":"failed","passed":1,"failed":1,"ignored":2,"measured":0,)"
      R"("filtered_out":0})"};
  // This has to be an ASSERT: the loop below indexes both vectors by the same counter.
  ASSERT_EQ(lines.size(), expected.size()) << result.out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(without_exec_time(lines[i]), expected[i]);
  // The loop compared lines with the run time removed, so the presence and last place of exec_time
  // are checked here.
  EXPECT_EQ(keys_of(lines.back()),
            (std::vector<std::string>{"type", "event", "passed", "failed", "ignored", "measured",
                                      "filtered_out", "exec_time"}));
}

TEST(JsonFormatTest, ReportTimeAddsExecTimeAfterTheEvent) {
  auto args = kJson;
  // The filters match parts of names, so a_passes and b_fails run and the two ignored records are
  // filtered out. That gives six lines: the suite start, two for each test and the suite end.
  args.insert(args.end(), {"--report-time", "_passes", "b_"});
  const auto lines = json_lines(run(args, kRecords).out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(keys_of(lines[2]), (std::vector<std::string>{"type", "name", "event", "exec_time"}));
  EXPECT_EQ(keys_of(lines[4]),
            (std::vector<std::string>{"type", "name", "event", "exec_time", "stdout"}));
  EXPECT_EQ(lines[5]["filtered_out"], 2);
}

TEST(JsonFormatTest, ShowOutputAndShuffleSeedAddTheirMembers) {
  auto args = kJson;
  // Giving a seed turns shuffling on without --shuffle. With one selected test the order cannot
  // vary, so whole lines can be compared.
  args.insert(args.end(), {"--show-output", "--shuffle-seed", "3", "a_passes"});
  const auto lines = json_lines(run(args, kRecords).out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].dump(),
            R"({"type":"suite","event":"started","test_count":1,"shuffle_seed":3})");
  EXPECT_EQ(lines[2].dump(),
            R"({"type":"test","name":"a_passes","event":"ok","stdout":"hello\n"})");
}

TEST(JsonFormatTest, OutputThatIsNotUtf8StillGivesValidJson) {
  const std::vector<TestRecord> records = {
      make_record("bad_bytes", &prints_bad_bytes_and_fails, "t.cpp", 1, 4)};
  const auto lines = json_lines(run(kJson, records).out);  // parse throws on invalid UTF-8
  ASSERT_EQ(lines.size(), 4u);
  // Each bad byte becomes U+FFFD, three bytes long, so the prefix is 3 + 3 + 4 for " raw" + 1 for
  // the added line feed, 11 bytes. What follows names the place of the failure and is not
  // compared.
  EXPECT_EQ(lines[2]["stdout"].get<std::string>().substr(0, 11), "\xEF\xBF\xBD\xEF\xBF\xBD raw\n");
}

TEST(JsonFormatTest, StillRunningNoticeIsATimeoutEvent) {
  std::ostringstream out;
  const auto formatter = make_json_formatter(out, FormatterConfig{});
  // The event is handed straight to the formatter, so no test has to run for a minute. The elapsed
  // 61 seconds do not appear in the line.
  formatter->test_still_running({&kRecords[0], std::chrono::seconds(61)});
  EXPECT_EQ(out.str(), "{\"type\":\"test\",\"event\":\"timeout\",\"name\":\"a_passes\"}\n");
}

}  // namespace
}  // namespace testkit
