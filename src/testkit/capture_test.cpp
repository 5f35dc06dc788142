/*
 * Checks that routed output reaches the buffer of the thread that wrote it, that unbound threads
 * still reach the stream's own buffer, and that routers and bindings undo themselves. The fixture
 * swaps string buffers in first, so a router made inside a test takes those as its pass-through
 * targets. Each router sits in an inner block and is gone before the final assertions and before
 * TearDown.
 */
#include "testkit/capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace testkit {
namespace {

// Points std::cout and std::cerr at strings, standing in for the terminal behind the router.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_out_ = std::cout.rdbuf(out_.rdbuf());
    old_err_ = std::cerr.rdbuf(err_.rdbuf());
    old_log_ = std::clog.rdbuf(log_.rdbuf());
  }
  // The string streams die with the fixture, so the standard streams must stop pointing at their
  // buffers first.
  void TearDown() override {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    std::clog.rdbuf(old_log_);
  }

  std::ostringstream out_;
  std::ostringstream err_;
  std::ostringstream log_;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
  std::streambuf* old_log_ = nullptr;
};

// Holds every writer until all have arrived, so their writes overlap.
class StartLine {
 public:
  // The count must match the number of threads that arrive; with fewer, those waiting never wake.
  explicit StartLine(int count) : waiting_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) go_.notify_all();
    // The last thread to arrive finds zero and passes straight through. The predicate also guards
    // against spurious wakeups.
    go_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable go_;
  int waiting_;
};

TEST_F(CaptureTest, ConcurrentThreadsEachGetOnlyTheirOwnOutputInOrder) {
  constexpr int kLines = 2000;
  std::string first;
  std::string second;
  StartLine start(2);
  const auto writer = [&](std::string& buffer, char tag) {
    // Bindings are per thread, so this one has to be made on the writer's own thread.
    const CaptureBinding binding(buffer);
    start.arrive_and_wait();
    for (int i = 0; i < kLines; ++i) {
      (i % 3 == 0 ? std::cerr : std::cout) << tag << ' ' << i << '\n';
    }
  };
  {
    const CaptureRouter router;
    std::thread a(writer, std::ref(first), 'a');
    std::thread b(writer, std::ref(second), 'b');
    // Both threads end before the router does, so none writes through a buffer that is gone, and
    // the strings can then be read without a lock.
    a.join();
    b.join();
  }
  std::string expected_first;
  std::string expected_second;
  for (int i = 0; i < kLines; ++i) {
    expected_first += fmt::format("a {}\n", i);
    expected_second += fmt::format("b {}\n", i);
  }
  EXPECT_EQ(first, expected_first);
  EXPECT_EQ(second, expected_second);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CaptureTest, UnboundThreadsPassThroughToTheStreamsOwnBuffers) {
  std::string captured;
  {
    const CaptureRouter router;
    std::cout << "to stdout" << std::endl;
    std::cerr << "to stderr";
    std::clog << " and the log";
    // Joined at once, so `captured` is complete when read. The write that follows on the main
    // thread shows that the other thread's binding did not affect it.
    std::thread([&] {
      const CaptureBinding binding(captured);
      std::cout << "kept";
    }).join();
    std::cout << ", still through";
  }
  EXPECT_EQ(out_.str(), "to stdout\n, still through");
  EXPECT_EQ(err_.str(), "to stderr");
  EXPECT_EQ(log_.str(), " and the log");
  EXPECT_EQ(captured, "kept");
}

TEST_F(CaptureTest, RouterPutsTheOldBuffersBackAndBindingsNest) {
  std::string outer;
  std::string inner;
  {
    const CaptureRouter router;
    EXPECT_NE(std::cout.rdbuf(), out_.rdbuf());
    // Declared after the router, so it is undone before the router is.
    const CaptureBinding outer_binding(outer);
    std::cout << "1";
    {
      const CaptureBinding inner_binding(inner);
      std::cout << "2";
    }
    // The inner binding has put the outer one back, so this lands behind "1" and makes "13".
    std::cout << "3";
  }
  EXPECT_EQ(std::cout.rdbuf(), out_.rdbuf());
  EXPECT_EQ(std::cerr.rdbuf(), err_.rdbuf());
  EXPECT_EQ(std::clog.rdbuf(), log_.rdbuf());
  EXPECT_EQ(outer, "13");
  EXPECT_EQ(inner, "2");
  // Goes straight to out_. Finding only "after" there also proves that 1, 2 and 3 did not leak
  // through.
  std::cout << "after";
  EXPECT_EQ(out_.str(), "after");
}

}  // namespace
}  // namespace testkit
