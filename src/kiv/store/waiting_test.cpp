/*
 * Checks the waiting count on a newly laid perch, then with spool rows and an inbox file present.
 */
#include "kiv/store/waiting.h"

#include <gtest/gtest.h>

#include "kiv/store/spool.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

TEST(WaitingTest, CountsUnexpiredRowsAndFiles) {
  const testkit::TempDir dir = testkit::TempDir::create();
  const Kivery kivery(dir.path() / "kivery");
  testing::lay_perch(kivery.dir(), "agent", "s", 1);
  const Perch perch = kivery.perch("agent");
  EXPECT_EQ(count_waiting(perch, kNow), 0);
  const auto queue = [&](const std::string& body, std::int64_t created_at, std::int64_t ttl) {
    Spool::open_or_create(perch.spool_file()).enqueue("sender", body, created_at, ttl, [] {});
  };
  // A ttl of 0 means no expiry, so this old row still counts at kNow.
  queue("a", 100, 0);
  queue("expired", 0, 1);
  testing::write_inbox_file(perch.dir(), "1", "f");
  // One unexpired row plus one inbox file; the ttl 1 row has lapsed.
  EXPECT_EQ(count_waiting(perch, kNow), 2);
}

}  // namespace
}  // namespace kiv
