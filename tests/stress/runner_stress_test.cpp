// The runner under load: 200 scenarios that each start a child and write to both streams, on 16
// threads. No deadlock (a watchdog kills a run that hangs), no output crossing between scenarios,
// every sandbox removed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Must match the number of S(a, b) entries in the suite; the expected counts at the end are
// derived from it.
constexpr int kScenarios = 200;
constexpr auto kDeadline = std::chrono::seconds(120);

// Each marker is 10 characters, the 7 of "marker-" and three digits. Repeats collapse in the set,
// so a clean capture yields exactly one element however many lines it holds.
std::set<std::string> markers_in(const std::string& text) {
  std::set<std::string> markers;
  for (std::size_t at = text.find("marker-"); at != std::string::npos;
       at = text.find("marker-", at + 1)) {
    markers.insert(text.substr(at, 10));
  }
  return markers;
}

TEST(RunnerStress, TwoHundredSpawningScenariosOnSixteenThreads) {
  const testkit::TempDir sandboxes = testkit::TempDir::create();
  // TMPDIR points the suite at a directory of its own, so whatever remains there afterwards was
  // left by a scenario.
  testkit::Child suite = testkit::Child::spawn(
      testkit::Command{RUNNER_STRESS_SUITE,
                       {"--test-threads", "16", "--format", "json", "-Z", "unstable-options"},
                       {{"TMPDIR", sandboxes.path().string()}},
                       std::nullopt});
  suite.close_input();

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool hung = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a suite that finishes before this thread starts waiting, as well as
    // spurious wake-ups.
    if (!finished.wait_for(lock, kDeadline, [&] { return done; })) {
      hung = true;
      ::kill(static_cast<pid_t>(suite.id()), SIGKILL);
    }
  });
  const testkit::ChildOutput output = suite.drain();
  const int code = suite.wait();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  // Joining first means hung can be read without the lock.
  watchdog.join();
  ASSERT_FALSE(hung) << "the suite did not finish within the deadline";
  // A quarter of the scenarios fail on purpose, so success would be the wrong result here.
  EXPECT_EQ(code, 101) << output.err;

  int passed = 0;
  int failed = 0;
  std::istringstream lines(output.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(event.is_discarded()) << "not a JSON line: " << line;
    if (event.value("type", "") != "test") continue;
    const std::string kind = event.value("event", "");
    if (kind == "ok") ++passed;
    if (kind != "failed") continue;
    ++failed;
    const std::string name = event.value("name", "");  // scenario_A_B holds marker A*10+B
    // "scenario_" is 9 characters and stoi stops at the next underscore: scenario_12_4 gives 12
    // and 4, hence marker-124.
    const auto a = std::stoi(name.substr(9));
    const auto b = std::stoi(name.substr(name.rfind('_') + 1));
    const std::string own = fmt::format("marker-{:03}", a * 10 + b);
    const std::string captured = event.value("stdout", "");
    // Equality catches both a foreign marker and a capture without its own.
    EXPECT_EQ(markers_in(captured), std::set<std::string>{own}) << name << ":\n" << captured;
    // The limit has to equal kLines in the suite. Lines from both streams are looked for in the
    // one captured text.
    for (int i = 0; i < 20; ++i) {
      EXPECT_NE(captured.find(fmt::format("{} cout {}\n", own, i)), std::string::npos) << name;
      EXPECT_NE(captured.find(fmt::format("{} cerr {}\n", own, i)), std::string::npos) << name;
    }
  }
  // The multiples of 4 from 0 to 199 fail: 50 failures and 150 passes.
  EXPECT_EQ(failed, kScenarios / 4);
  EXPECT_EQ(passed, kScenarios - kScenarios / 4);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(sandboxes.path()))
    left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.size() << " sandboxes left, first: " << left.front();
}

}  // namespace
