/*
 * Runs the planned scenarios on a pool of threads and turns what happens into events. Each worker
 * takes the next slot in start order, runs that scenario through run_one and pushes a Started and
 * a Finished report onto a queue; the calling thread drains the queue, feeds the sink and adds up
 * the totals. One mutex guards the queue and the state that steers the workers. The sink hears
 * suite_started before the first worker exists and suite_finished after the last one has been
 * joined.
 */
#include "testkit/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "testkit/capture.h"
#include "testkit/check.h"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// slot indexes selection.tests, not the start order, so a shuffled run still finds the right
// record.
struct Started {
  std::size_t slot;
  Clock::time_point at;
};

struct Finished {
  std::size_t slot;
  TestFinished event;
};

using Report = std::variant<Started, Finished>;

// Returns nothing for a pass. Every exception ends here as a FailureDetail, because one that
// escaped a worker thread would terminate the process.
std::optional<FailureDetail> call_scenario(void (*function)()) {
  if (function == nullptr) return FailureDetail{"the scenario has no function", std::nullopt};
  try {
    function();
    return std::nullopt;
  } catch (const Failure& failure) {
    const std::source_location& where = failure.location();
    return FailureDetail{failure.message(),
                         SourcePosition{where.file_name(), where.line(), where.column()}};
  } catch (...) {
    return FailureDetail{"unexpected exception: " + describe_current_exception(), std::nullopt};
  }
}

// An expected failure passes by failing, with the expected text in its message when one is given.
std::optional<FailureDetail> judge_expected_failure(const ExpectedFailure& expected,
                                                    std::optional<FailureDetail> failure) {
  if (!expected.expected) return failure;
  if (!failure) return FailureDetail{"the scenario passed but was expected to fail", std::nullopt};
  const auto& wanted = expected.message_contains;
  if (!wanted || failure->message.find(*wanted) != std::string::npos) return std::nullopt;
  failure->message = fmt::format(
      "the failure message does not contain the expected text\n message: `{}`\nexpected: `{}`",
      failure->message, *wanted);
  return failure;
}

// Both limits are exclusive. With warn at 100 ms and critical at 200 ms, exactly 200 ms is
// kOverWarn and one nanosecond more is kOverCritical.
TimeVerdict judge_time(Duration took, const TimeLimit& limit) {
  if (took > limit.critical) return TimeVerdict::kOverCritical;
  if (took > limit.warn) return TimeVerdict::kOverWarn;
  return TimeVerdict::kWithin;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

TestFinished run_one(const PlannedTest& planned, const ExecutorConfig& config) {
  TestFinished result;
  result.record = planned.record;
  result.limit = config.time_limits.of(planned.record->kind);
  if (!planned.run) {
    result.outcome = Outcome::kIgnored;
    result.ignore_reason = planned.ignore_reason;
    return result;
  }
  const auto start = config.now();
  std::optional<FailureDetail> failure;
  {
    std::optional<CaptureBinding> binding;
    if (config.capture) binding.emplace(result.captured);
    failure = call_scenario(planned.record->function);
  }
  result.duration = config.now() - start;
  // The expected failure is settled before the time limit, so running too long can never serve as
  // the failure that was expected; a scenario that failed as expected can still fail below for its
  // time.
  failure = judge_expected_failure(planned.record->expected_failure, std::move(failure));
  result.time = judge_time(result.duration, result.limit);
  if (!failure && config.ensure_time && result.time == TimeVerdict::kOverCritical) {
    failure = FailureDetail{
        fmt::format("time limit exceeded: took {:.3f}s, over the {:.3f}s critical limit",
                    seconds(result.duration), seconds(result.limit.critical)),
        std::nullopt};
  }
  result.outcome = failure ? Outcome::kFailed : Outcome::kPassed;
  result.failure = std::move(failure);
  return result;
}

// Workers report to the calling thread through a queue, so the sink sees one thread only and the
// same thread can notice scenarios that run long.
class Run {
 public:
  Run(const Selection& selection, const ExecutorConfig& config)
      : selection_(selection),
        config_(config),
        order_(start_order(selection.tests.size(), config.shuffle_seed)) {}

  SuiteFinished execute(EventSink& sink) {
    const auto suite_start = config_.now();
    sink.suite_started({selection_.tests.size(), config_.shuffle_seed});
    SuiteFinished summary;
    summary.filtered_out = selection_.filtered_out;
    {
      // Declared before the pool, so the router is destroyed after the jthreads have joined and
      // outlives every scenario that prints.
      std::optional<CaptureRouter> router;
      if (config_.capture) router.emplace();
      // At least one worker, but no more than there are scenarios: 0 threads and 3 scenarios give
      // 1, 8 threads and 3 scenarios give 3. An empty selection gives 0, and deliver_until_done
      // then returns at once.
      const std::size_t pool_size =
          std::min(std::max<std::size_t>(config_.threads, 1), order_.size());
      std::vector<std::jthread> pool;
      for (std::size_t i = 0; i < pool_size; ++i) pool.emplace_back([this] { work(); });
      deliver_until_done(pool_size, sink, summary);
    }
    summary.duration = config_.now() - suite_start;
    sink.suite_finished(summary);
    return summary;
  }

 private:
  struct Running {
    Clock::time_point started;
    bool noticed = false;
  };

  void work() {
    for (;;) {
      std::size_t slot = 0;
      {
        // Taking the slot and queueing Started under one lock makes the starts reach the sink in
        // exactly the order of order_.
        const std::lock_guard lock(mutex_);
        if (stop_starting_ || next_ == order_.size()) break;
        slot = order_[next_++];
        queue_.emplace_back(Started{slot, config_.now()});
      }
      wake_.notify_one();
      TestFinished finished = run_one(selection_.tests[slot], config_);
      {
        // The flag is set in the same critical section that queues the failure, so under fail_fast
        // no Started can follow a failed Finished in the queue.
        const std::lock_guard lock(mutex_);
        if (config_.fail_fast && finished.outcome == Outcome::kFailed) stop_starting_ = true;
        queue_.emplace_back(Finished{slot, std::move(finished)});
      }
      wake_.notify_one();
    }
    {
      // Counted under the mutex, or the change could fall between the waiting thread's check and
      // its sleep and the wake-up would be lost.
      const std::lock_guard lock(mutex_);
      ++workers_done_;
    }
    wake_.notify_one();
  }

  void deliver_until_done(std::size_t pool_size, EventSink& sink, SuiteFinished& summary) {
    std::map<std::size_t, Running> running;
    for (;;) {
      std::deque<Report> batch;
      {
        std::unique_lock lock(mutex_);
        const auto deadline = next_notice(running);
        const auto ready = [&] { return !queue_.empty() || workers_done_ == pool_size; };
        if (deadline) {
          // A wait for, not until: the deadline is on the configured clock, the wait on the real.
          wake_.wait_for(lock, *deadline - config_.now(), ready);
        } else {
          wake_.wait(lock, ready);
        }
        // Checked after the wait because a timed-out wait also arrives here, with an empty batch;
        // reports still queued are delivered before the loop ends.
        if (queue_.empty() && workers_done_ == pool_size) return;
        // Swapping the queue out lets the sink run without the lock, so slow output does not hold
        // up the workers.
        batch.swap(queue_);
      }
      for (Report& report : batch) {
        if (auto* started = std::get_if<Started>(&report)) {
          running[started->slot] = {started->at};
          sink.test_started({selection_.tests[started->slot].record});
        } else {
          const auto& finished = std::get<Finished>(report);
          running.erase(finished.slot);
          count(finished.event.outcome, summary);
          sink.test_finished(finished.event);
        }
      }
      notice_long_runners(running, sink);
    }
  }

  // Empty when nothing runs or each running scenario has had its notice, which makes the caller
  // wait without a deadline. Starts at 0 s and 10 s with a 60 s limit give 60 s, then 70 s once
  // the first is noticed.
  std::optional<Clock::time_point> next_notice(const std::map<std::size_t, Running>& running) {
    std::optional<Clock::time_point> earliest;
    for (const auto& [slot, state] : running) {
      if (state.noticed) continue;
      const auto due = state.started + config_.still_running_after;
      if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
  }

  void notice_long_runners(std::map<std::size_t, Running>& running, EventSink& sink) {
    const auto now = config_.now();
    for (auto& [slot, state] : running) {
      if (state.noticed || now - state.started < config_.still_running_after) continue;
      state.noticed = true;
      sink.test_still_running({selection_.tests[slot].record, now - state.started});
    }
  }

  static void count(Outcome outcome, SuiteFinished& summary) {
    switch (outcome) {
      case Outcome::kPassed:
        ++summary.passed;
        break;
      case Outcome::kFailed:
        ++summary.failed;
        break;
      case Outcome::kIgnored:
        ++summary.ignored;
        break;
    }
  }

  const Selection& selection_;
  const ExecutorConfig& config_;
  const std::vector<std::size_t> order_;

  // Guards the queue, the counters and the flag below. The three members above are only read
  // during the run, and the map of running scenarios belongs to the calling thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Report> queue_;
  std::size_t next_ = 0;
  std::size_t workers_done_ = 0;
  bool stop_starting_ = false;
};

}  // namespace

std::vector<std::size_t> start_order(std::size_t count, std::optional<std::uint64_t> seed) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  if (!seed) return order;
  std::mt19937_64 generator(*seed);
  // Fisher-Yates with plain modulo: std::shuffle and the distributions differ between libraries.
  for (std::size_t i = count; i > 1; --i) {
    // j falls in 0..i-1, so an element may stay where it is. Zero or one scenario draws nothing.
    const auto j = static_cast<std::size_t>(generator() % i);
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

SuiteFinished execute(const Selection& selection, const ExecutorConfig& config, EventSink& sink) {
  return Run(selection, config).execute(sink);
}

}  // namespace testkit
