// The process-wide registry as IT() fills it: sorted, positioned where the names stand, frozen.
#include "testkit/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/runner_test_support.h"

namespace testkit {
namespace {

using testing::lines_of;
using testing::run;

// Where "IT(name" stands in the file: 1-based line and column of the name.
std::pair<std::uint32_t, std::uint32_t> position_in_source(std::string_view source_path,
                                                           std::string_view name) {
  // `source_path` is relative to the project root, so the root has to be put in front to open the
  // file from whatever directory the test runs in.
  std::ifstream file(fmt::format("{}/{}", TESTKIT_PROJECT_ROOT, source_path));
  EXPECT_TRUE(file) << source_path;
  std::uint32_t line_number = 0;
  for (std::string line; std::getline(file, line);) {
    ++line_number;
    const std::string head = fmt::format("IT({}", name);
    const auto at = line.find(head);
    // The name must end here, at a `)`, a `,` or the end of the line. Otherwise a search for one
    // name would also stop at a longer name that begins with it.
    if (at != std::string::npos &&
        (line.size() == at + head.size() || line[at + head.size()] == ')' ||
         line[at + head.size()] == ',')) {
      // `at` counts from 0 and points at the `I`. Three characters of "IT(" plus one for counting
      // from 1 give 4 when the macro opens the line.
      return {line_number, static_cast<std::uint32_t>(at + 4)};
    }
  }
  ADD_FAILURE() << name << " not found in " << source_path;
  return {0, 0};
}

// Keeps registry order, which the listing test uses to pair names with output lines.
std::vector<std::string_view> sample_names() {
  std::vector<std::string_view> names;
  for (const TestRecord& r : registry()) {
    if (r.name.find("sample") != std::string_view::npos) names.push_back(r.name);
  }
  return names;
}

TEST(RegistryTest, HoldsTheDefinedScenariosSortedByNameWithTheirOptions) {
  EXPECT_EQ(sample_names(),
            (std::vector<std::string_view>{"another_sample_expected_to_fail", "sample_ignored",
                                           "sample_passes", "sample_unit"}));
  const auto records = registry();
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  // This loop covers the entire registry, not just the samples, so a scenario linked into this
  // program from another file would fail it.
  for (const TestRecord& r : records) {
    EXPECT_EQ(r.source_path, "src/testkit/registry_test_scenarios.cpp");
    EXPECT_EQ(r.kind, r.name == "sample_unit" ? TestKind::kUnit : TestKind::kIntegration);
    EXPECT_EQ(r.ignore, r.name == "sample_ignored");
    EXPECT_EQ(r.expected_failure.expected, r.name == "another_sample_expected_to_fail");
  }
  EXPECT_EQ(records[0].expected_failure.message_contains, "1 + 1 == 3");
}

TEST(RegistryTest, JsonListingGivesThePositionsWhereTheNamesStand) {
  const auto result =
      run({"--list", "--format", "json", "-Z", "unstable-options", "sample"}, registry());
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = lines_of(result.out);
  // One discovery line, four scenarios and one completion line; hence `lines[i + 1]` below belongs
  // to `names[i]`.
  ASSERT_EQ(lines.size(), 6u) << result.out;
  EXPECT_EQ(lines.front(), R"({"type":"suite","event":"discovery"})");
  EXPECT_EQ(
      lines.back(),
      R"({"type":"suite","event":"completed","tests":4,"benchmarks":0,"total":4,"ignored":1})");

  const auto names = sample_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto event = nlohmann::ordered_json::parse(lines[i + 1]);
    const auto [line, col] = position_in_source(event["source_path"].get<std::string>(), names[i]);
    // `ordered_json` keeps insertion order, so comparing the dumps checks the order of the keys as
    // well as their values.
    nlohmann::ordered_json expected = {
        {"type", "test"},
        {"event", "discovered"},
        {"name", names[i]},
        {"ignore", names[i] == "sample_ignored"},
        {"ignore_message", names[i] == "sample_ignored" ? "needs a network" : ""},
        {"source_path", "src/testkit/registry_test_scenarios.cpp"},
        {"start_line", line},
        {"start_col", col},
        {"end_line", line},
        {"end_col", col + names[i].size()}};
    EXPECT_EQ(event.dump(), expected.dump());
    EXPECT_EQ(col, 4u);
  }
}

TEST(RegistryTest, DefinedScenariosRunThroughTheRunner) {
  // Three pass because the scenario expected to fail counts as passed when its check fails with
  // the right text. The ignored one holds `CHECK(false)` and would turn the status to 101 if it
  // ran.
  const auto result = run({"sample", "--test-threads", "2"}, registry());
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("3 passed; 0 failed; 1 ignored; 0 measured;"), std::string::npos)
      << result.out;
}

void nothing() {}

TEST(RegistryDeathTest, RegistrationAfterTheFirstReadEndsTheProgram) {
  // The "threadsafe" style runs the statement in a freshly started copy of the program, so the
  // exit leaves this process and its registry alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)registry();
        const Registration late(make_record("late_one", &nothing, "t.cpp", 9, 4));
      },
      ::testing::ExitedWithCode(kExitFailed),
      "error: scenario `late_one` \\(t.cpp:9\\) registered after the registry was read");
}

}  // namespace
}  // namespace testkit
