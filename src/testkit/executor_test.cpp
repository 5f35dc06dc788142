// The executor's event stream, pool and notices, seen through a sink that records every event.
#include "testkit/executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "testkit/check.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// A clock that stands still but when a scenario moves it on, and whether a notice came.
std::atomic<std::chrono::steady_clock::rep> g_fake_ticks{0};
std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_fake_ticks));
}
std::atomic<bool> g_noticed{false};
std::atomic<int> g_finished_reports{0};

struct Recorded {
  std::string kind;  // suite_started, started, finished, still_running, suite_finished
  std::string name;
  Outcome outcome = Outcome::kPassed;
  std::thread::id thread;
};

class RecordingSink final : public EventSink {
 public:
  void suite_started(const SuiteStarted& e) override {
    seed = e.shuffle_seed;
    add("suite_started", "");
  }
  void test_started(const TestStarted& e) override { add("started", e.record->name); }
  void test_finished(const TestFinished& e) override {
    add("finished", e.record->name, e.outcome);
    finished.push_back(e);
    ++g_finished_reports;
  }
  void test_still_running(const TestStillRunning& e) override {
    add("still_running", e.record->name);
    g_noticed = true;
  }
  void suite_finished(const SuiteFinished& e) override {
    summary = e;
    add("suite_finished", "");
  }

  std::vector<std::string> names_of(const std::string& kind) const {
    std::vector<std::string> names;
    for (const Recorded& r : events) {
      if (r.kind == kind) names.push_back(r.name);
    }
    return names;
  }

  std::vector<Recorded> events;
  std::vector<TestFinished> finished;
  std::optional<std::uint64_t> seed;
  SuiteFinished summary;

 private:
  void add(std::string kind, std::string_view name, Outcome outcome = Outcome::kPassed) {
    events.push_back({std::move(kind), std::string(name), outcome, std::this_thread::get_id()});
  }
};

// threads overrides config.threads. The default FilterOptions select every record, so an ignored
// one still shows up as a planned test.
SuiteFinished execute_all(const std::vector<TestRecord>& records, std::size_t threads,
                          RecordingSink& sink, ExecutorConfig config = {}) {
  config.threads = threads;
  return execute(select_tests(records, FilterOptions{}), config, sink);
}

// Scenario bodies are plain functions, so what they share with the test lives here.
std::atomic<int> g_active{0};
std::atomic<int> g_most_active{0};
std::mutex g_threads_mutex;
std::set<std::thread::id> g_threads;

// The counters are shared by the whole process, so a test that reads them clears them first,
// before any worker runs.
void reset_counters() {
  g_active = 0;
  g_most_active = 0;
  const std::lock_guard lock(g_threads_mutex);
  g_threads.clear();
}

// Three of these must be inside at once or each gives up after a while and fails.
void meets_two_others() {
  static std::mutex mutex;
  static std::condition_variable all_here;
  static int arrived = 0;
  std::unique_lock lock(mutex);
  ++arrived;
  all_here.notify_all();
  // Waiting lets go of the mutex, so the other two can come in and count themselves. On a pool of
  // one, the first two would each wait out the 10 s and fail, with arrived at 1 and 2, and the
  // third would pass at once.
  CHECK_MSG(all_here.wait_for(lock, 10s, [] { return arrived >= 3; }),
            "only {} scenarios ran at the same time", arrived);
}

void counts_concurrency() {
  {
    const std::lock_guard lock(g_threads_mutex);
    g_threads.insert(std::this_thread::get_id());
  }
  const int now = ++g_active;
  int most = g_most_active;
  // Raises the mark without a lock. A failed exchange reloads most, so with now at 3 and most at
  // 1, another thread storing 2 makes the loop try again, while one storing 3 ends it.
  while (now > most && !g_most_active.compare_exchange_weak(most, now)) {
  }
  std::this_thread::sleep_for(2ms);
  --g_active;
}

// 100 ms pass on the fake clock; then it runs on until the notice has come (or a minute passed).
// Moves the clock only once the other scenario is reported finished: a clock moved while that one
// is still reported running would make it a long runner too.
void runs_until_noticed() {
  for (int i = 0; i < 60'000 && g_finished_reports < 1; ++i) std::this_thread::sleep_for(1ms);
  g_fake_ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(100ms).count();
  for (int i = 0; i < 60'000 && !g_noticed; ++i) std::this_thread::sleep_for(1ms);
}
void returns() {}
void fails() { CHECK(1 + 1 == 3); }
void fails_after_a_while() {
  std::this_thread::sleep_for(5ms);
  fail("late failure");
}
void throws_int() { throw 42; }

TEST(ExecutorTest, ThreeThreadsRunThreeScenariosAtOnce) {
  const std::vector<TestRecord> records = {make_record("a", &meets_two_others, "t.cpp", 1, 4),
                                           make_record("b", &meets_two_others, "t.cpp", 2, 4),
                                           make_record("c", &meets_two_others, "t.cpp", 3, 4)};
  RecordingSink sink;
  const SuiteFinished summary = execute_all(records, 3, sink);
  EXPECT_EQ(summary.passed, 3u);
  EXPECT_EQ(summary.failed, 0u);
}

TEST(ExecutorTest, NeverRunsMoreThanThePoolAndDeliversEveryEventOnTheCallingThread) {
  reset_counters();
  std::vector<std::string> names;
  // Numbers from 100 keep the names equally long, so text order equals registry order: s2 would
  // sort after s10, but s102 sorts before s110.
  for (int i = 0; i < 24; ++i) names.push_back(fmt::format("s{}", 100 + i));
  std::vector<TestRecord> records;
  for (const auto& name : names)
    records.push_back(make_record(name, &counts_concurrency, "t", 1, 4));
  records.push_back(make_record("z_ignored", &returns, "t", 1, 4, Ignore{"later"}));

  RecordingSink sink;
  const SuiteFinished summary = execute_all(records, 3, sink);

  // Upper bounds only, since a fast run may never have all three workers busy.
  EXPECT_LE(g_most_active.load(), 3);
  EXPECT_LE(g_threads.size(), 3u);
  EXPECT_EQ(summary.passed, 24u);
  EXPECT_EQ(summary.ignored, 1u);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.front().kind, "suite_started");
  EXPECT_EQ(sink.events.back().kind, "suite_finished");
  for (const Recorded& e : sink.events) EXPECT_EQ(e.thread, std::this_thread::get_id());

  // Every scenario starts once, before it finishes once; starts follow the registry order.
  auto started = sink.names_of("started");
  auto finished = sink.names_of("finished");
  names.push_back("z_ignored");
  EXPECT_EQ(started, names);
  // Finishes arrive in whatever order the workers get done, so they are sorted before the
  // comparison; z_ignored sorts last, as it stands in names.
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, names);
  for (const std::string& name : names) {
    const auto is = [&](const char* kind) {
      return [&, kind](const Recorded& r) { return r.kind == kind && r.name == name; };
    };
    EXPECT_LT(std::find_if(sink.events.begin(), sink.events.end(), is("started")),
              std::find_if(sink.events.begin(), sink.events.end(), is("finished")));
  }
}

TEST(ExecutorTest, FailuresCarryTheirMessageAndPlace) {
  const std::vector<TestRecord> records = {make_record("fails", &fails, "t.cpp", 1, 4),
                                           make_record("throws", &throws_int, "t.cpp", 2, 4),
                                           make_record("returns", &returns, "t.cpp", 3, 4)};
  RecordingSink sink;
  // One thread makes the finishes follow the records, which the indexes 0 to 2 below rely on.
  const SuiteFinished summary = execute_all(records, 1, sink);
  EXPECT_EQ(summary.failed, 2u);
  EXPECT_EQ(summary.passed, 1u);
  ASSERT_EQ(sink.finished.size(), 3u);

  const TestFinished& check = sink.finished[0];
  ASSERT_TRUE(check.failure);
  EXPECT_EQ(check.failure->message, "assertion failed: 1 + 1 == 3");
  ASSERT_TRUE(check.failure->location);
  // The path is whatever the compiler recorded for this source, so the test depends on a build
  // that passes it relative to the project root.
  EXPECT_EQ(check.failure->location->file, "src/testkit/executor_test.cpp");
  EXPECT_GT(check.failure->location->line, 0u);

  const TestFinished& thrown = sink.finished[1];
  ASSERT_TRUE(thrown.failure);
  EXPECT_EQ(thrown.failure->message, "unexpected exception: unknown exception");
  EXPECT_FALSE(thrown.failure->location);
  EXPECT_FALSE(sink.finished[2].failure);
}

TEST(ExecutorTest, FailFastStartsNothingOnceAFailureIsReported) {
  std::vector<TestRecord> records = {make_record("a_fails", &fails_after_a_while, "t", 1, 4)};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(fmt::format("b{}", 100 + i));
  for (const auto& name : names)
    records.push_back(make_record(name, &counts_concurrency, "t", 1, 4));

  RecordingSink sink;
  ExecutorConfig config;
  config.fail_fast = true;
  // One worker is held by a_fails for at least 5 ms while the other gets through scenarios of at
  // least 2 ms each, so typically only a few of the 40 have started when the failure is reported.
  const SuiteFinished summary = execute_all(records, 2, sink, config);

  EXPECT_EQ(summary.failed, 1u);
  const auto failure = std::find_if(sink.events.begin(), sink.events.end(), [](const Recorded& r) {
    return r.kind == "finished" && r.outcome == Outcome::kFailed;
  });
  ASSERT_NE(failure, sink.events.end());
  // Holds whatever the timing, because the executor stops new starts in the same locked step that
  // queues the failed result.
  EXPECT_EQ(std::count_if(failure, sink.events.end(),
                          [](const Recorded& r) { return r.kind == "started"; }),
            0);
  EXPECT_LT(sink.names_of("started").size(), records.size());
  // What did start also finished.
  EXPECT_EQ(sink.names_of("started").size(), sink.names_of("finished").size());
}

TEST(ExecutorTest, ScenarioStillRunningAfterTheNoticeTimeIsReportedOnceAndNotStopped) {
  const std::vector<TestRecord> records = {make_record("fast", &returns, "t", 1, 4),
                                           make_record("slow", &runs_until_noticed, "t", 2, 4)};
  g_noticed = false;
  g_finished_reports = 0;
  RecordingSink sink;
  ExecutorConfig config;
  config.still_running_after = 50ms;
  config.now = &fake_now;
  const SuiteFinished summary = execute_all(records, 2, sink, config);
  EXPECT_EQ(summary.passed, 2u);
  EXPECT_EQ(sink.names_of("still_running"), std::vector<std::string>{"slow"});
  const auto notice = std::find_if(sink.events.begin(), sink.events.end(),
                                   [](const Recorded& r) { return r.kind == "still_running"; });
  const auto slow_done =
      std::find_if(sink.events.begin(), sink.events.end(),
                   [](const Recorded& r) { return r.kind == "finished" && r.name == "slow"; });
  EXPECT_LT(notice, slow_done);
}

TEST(ExecutorTest, EmptySelectionStillStartsAndFinishesTheSuite) {
  RecordingSink sink;
  // No tests and 4 filtered out: the pool is empty and the delivery loop ends at once.
  const SuiteFinished summary = execute(Selection{{}, 4}, ExecutorConfig{}, sink);
  EXPECT_EQ(summary.filtered_out, 4u);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].kind, "suite_started");
  EXPECT_EQ(sink.events[1].kind, "suite_finished");
}

TEST(StartOrderTest, IsTheRecordOrderUnlessSeededAndThenAPermutationFixedByTheSeed) {
  EXPECT_EQ(start_order(4, std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(start_order(0, 7).empty());
  EXPECT_EQ(start_order(1, 7), std::vector<std::size_t>{0});

  // Pins the exact order. Another generator, or another way of reducing its output to an index,
  // would change what existing seeds mean and fail here.
  EXPECT_EQ(start_order(10, 12345), (std::vector<std::size_t>{3, 1, 7, 4, 9, 2, 0, 8, 5, 6}));

  const auto once = start_order(50, 12345);
  EXPECT_EQ(once, start_order(50, 12345));
  EXPECT_NE(once, start_order(50, 12346));
  EXPECT_NE(once, start_order(50, std::nullopt));
  auto sorted = once;
  std::sort(sorted.begin(), sorted.end());
  // Sorting back to 0..49 shows that no index was lost or doubled.
  EXPECT_EQ(sorted, start_order(50, std::nullopt));
}

}  // namespace
}  // namespace testkit
