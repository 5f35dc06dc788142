// The JUnit report: one well-formed document, counts and cases where CI readers look for them.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "testkit/check.h"
#include "testkit/runner_test_support.h"
#include "testkit/xml_check.h"

namespace testkit {
namespace {

using testing::parse_xml_document;
using testing::run;
using testing::XmlElement;

const std::source_location kSite = std::source_location::current();
// Holds the five markup characters, two control characters that XML cannot carry, and the tab,
// line feed and carriage return that a parser would alter if they stood unescaped in an attribute.
constexpr const char* kNastyMessage = "bad & <worse> \"quoted\" 'single'\x01\x1b\nsecond\tline\r";

void passes() { std::cout << "a < b & c\n"; }
// The FF byte checks that captured output is made valid UTF-8 before it is written, while the
// message checks the escaping in both places it appears.
void fails_nastily() {
  std::cout << "out: <tag> & \xFF\n";
  throw Failure(kNastyMessage, kSite);
}

// Only the first record is marked unit; the others take the default kind, which the report calls
// integration. Tests below pick cases by position, so the order here matters.
const std::vector<TestRecord> kRecords = {
    make_record("a_passes", &passes, "t.cpp", 1, 4, unit),
    make_record("b_fails", &fails_nastily, "t.cpp", 2, 4),
    make_record("c_ignored", &passes, "t.cpp", 3, 4, Ignore{"waits for <the fix> & more"}),
    make_record("d_ignored", &passes, "t.cpp", 4, 4, Ignore{})};

// One thread makes the cases finish in record order, which is the order in which the document
// lists them.
const std::vector<std::string> kJunit = {"--format",         "junit",          "-Z",
                                         "unstable-options", "--test-threads", "1"};

// With no match the failure is recorded and the result is null, so callers that go on to use it
// check it first or count on the child being there. With several matches the first is returned.
const XmlElement* only_child(const XmlElement& parent, std::string_view name) {
  const auto found = parent.children_named(name);
  EXPECT_EQ(found.size(), 1u) << parent.name << " > " << name;
  return found.empty() ? nullptr : found.front();
}

// Exactly three decimals are required, as format_seconds writes them for this report: "0.012"
// matches and "0.12" does not. A missing attribute gives false.
bool is_seconds(const std::optional<std::string>& value) {
  return value && std::regex_match(*value, std::regex(R"(\d+\.\d{3})"));
}

TEST(JunitFormatTest, DocumentIsWellFormedAndHoldsEveryCase) {
  const auto result = run(kJunit, kRecords);
  EXPECT_EQ(result.status, kExitFailed);
  const XmlElement root = parse_xml_document(result.out);
  EXPECT_EQ(root.name, "testsuites");
  const XmlElement* suite = only_child(root, "testsuite");
  ASSERT_NE(suite, nullptr);
  // The total is the sum of passed, failed and ignored cases: 1 + 1 + 2.
  EXPECT_EQ(suite->attribute("tests"), "4");
  EXPECT_EQ(suite->attribute("failures"), "1");
  EXPECT_EQ(suite->attribute("skipped"), "2");
  EXPECT_EQ(suite->attribute("errors"), "0");
  EXPECT_TRUE(is_seconds(suite->attribute("time")));

  const auto cases = suite->children_named("testcase");
  ASSERT_EQ(cases.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> identities = {
      {"unit", "a_passes"},
      {"integration", "b_fails"},
      {"integration", "c_ignored"},
      {"integration", "d_ignored"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i]->attribute("classname"), identities[i].first);
    EXPECT_EQ(cases[i]->attribute("name"), identities[i].second);
    EXPECT_TRUE(is_seconds(cases[i]->attribute("time")));
  }
  // a_passes does print something, but output of passed cases is left out unless --show-output is
  // given.
  EXPECT_TRUE(cases[0]->children.empty());
  // The parser undoes the escaping, so the reason comes back exactly as it was given to Ignore.
  EXPECT_EQ(only_child(*cases[2], "skipped")->attribute("message"), "waits for <the fix> & more");
  // An ignored case without a reason has no message attribute at all, not an empty one.
  EXPECT_FALSE(only_child(*cases[3], "skipped")->attribute("message"));
}

TEST(JunitFormatTest, FailureCarriesTheEscapedMessageOutputAndPlace) {
  const XmlElement root = parse_xml_document(run(kJunit, kRecords).out);
  const XmlElement* failed = root.children_named("testsuite")[0]->children_named("testcase")[1];
  const XmlElement* failure = only_child(*failed, "failure");
  ASSERT_NE(failure, nullptr);
  // Controls XML cannot carry come back as visible escapes; the rest comes back unchanged.
  const std::string readable = "bad & <worse> \"quoted\" 'single'\\u0001\\u001B\nsecond\tline\r";
  // The line feed, tab and carriage return survive in the attribute because they are written as
  // character references; written raw, a parser would turn them into spaces.
  EXPECT_EQ(failure->attribute("message"), readable);
  // The element text is the captured output followed by the failure description, with the FF byte
  // replaced by U+FFFD.
  EXPECT_EQ(failure->text,
            fmt::format("out: <tag> & \xEF\xBF\xBD\nb_fails failed at {}:{}:{}:\n{}\n",
                        kSite.file_name(), kSite.line(), kSite.column(), readable));
}

TEST(JunitFormatTest, ShowOutputAddsSystemOutToPassedCases) {
  auto args = kJunit;
  // The name filter leaves one case in the document, so index 0 below is a_passes.
  args.insert(args.end(), {"--show-output", "a_passes"});
  const XmlElement root = parse_xml_document(run(args, kRecords).out);
  const XmlElement* passed = root.children_named("testsuite")[0]->children_named("testcase")[0];
  EXPECT_EQ(only_child(*passed, "system-out")->text, "a < b & c\n");
}

TEST(JunitFormatTest, ListingIsThePlainOne) {
  auto args = kJunit;
  // The listing is plain text even in this format, so the output is compared directly and not
  // parsed as XML.
  args.insert(args.end(), {"--list", "ignored"});
  EXPECT_EQ(run(args, kRecords).out, "c_ignored: test\nd_ignored: test\n\n2 tests, 0 benchmarks\n");
}

}  // namespace
}  // namespace testkit
