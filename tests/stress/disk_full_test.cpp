// A hand-over on a nearly full file system: whatever hook-check prints is marked delivered, so no
// message goes out twice. Every amount of free space from none to a few pages is tried, since
// where the write that fails falls (the journal, the rows, the commit) depends on it. Each case
// has a small tmpfs of its own (root only). POSIX only.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "kiv/testing/test_support.h"
#include "stress_support.h"

namespace stress {
namespace {

namespace fs = std::filesystem;

enum class Seeded {
  kByAnotherWriter,  // the bare table: the hand-over also creates kiv's own
  kByDeliver,        // kiv's own table exists already
};

struct DiskCase {
  Seeded seeded;
  int free_pages;
};

void PrintTo(const DiskCase& c, std::ostream* os) {
  *os << (c.seeded == Seeded::kByDeliver ? "seeded by deliver" : "seeded by another writer") << ", "
      << c.free_pages << " pages free";
}

std::vector<DiskCase> disk_cases() {
  std::vector<DiskCase> cases;
  for (const Seeded seeded : {Seeded::kByAnotherWriter, Seeded::kByDeliver}) {
    for (int pages = 0; pages <= 10; ++pages) cases.push_back({seeded, pages});
  }
  return cases;
}

class DiskFullHandOver : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    const fs::path at = dir_.path() / "small";
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a 256 KiB tmpfs here (" << std::strerror(errno)
                   << "): the disk-full cases need one";
    }
    mounted_ = at;
    home_ = make_agent_home_in(at, "alpha", "s-alpha");
    kiv::testing::write_bytes(home_.kivery / ".session-cache", R"({"s-alpha":"alpha"})");
  }

  void TearDown() override {
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  }

  // Fills the file system, then gives `pages` pages back.
  void fill_leaving(int pages) {
    const fs::path filler = *mounted_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t keep = std::max<off_t>(0, size - static_cast<off_t>(pages) * 4096);
    ASSERT_EQ(::ftruncate(fd, keep), 0) << std::strerror(errno);
    ::close(fd);
  }

  testkit::TempDir dir_ = testkit::TempDir::create();
  std::optional<fs::path> mounted_;
  AgentHome home_;
};

TEST_P(DiskFullHandOver, WhatIsPrintedIsMarkedDelivered) {
  const DiskCase& c = GetParam();
  const std::vector<std::string> bodies = {"body-a", "body-b", "body-c"};
  const fs::path spool = home_.perch / "spool.db";
  if (c.seeded == Seeded::kByAnotherWriter) {
    seed_rows(spool, bodies);
  } else {
    for (const auto& body : bodies) {
      const auto run = home_.kiv({"deliver", "alpha", "bob"}, body);
      ASSERT_EQ(run.code, 0) << run.err;
    }
  }
  kiv::testing::write_bytes(home_.perch / ".has-messages", "");
  fill_leaving(c.free_pages);

  std::multiset<std::string> printed;
  for (int call = 0; call < 3; ++call) {
    const auto run = home_.kiv({"hook-check"}, home_.payload());
    EXPECT_EQ(run.code, 0);
    EXPECT_LE(kiv::testing::lines_of(run.err).size(), 1u) << run.err;
    // A failed hand-over prints nothing, or only its line for the user.
    if (kiv::testing::hands_nothing_over(run.out)) continue;
    std::vector<std::string> handed;
    ASSERT_NO_THROW(handed = handed_over_bodies(run.out)) << run.out;
    printed.insert(handed.begin(), handed.end());
  }
  for (const auto& body : bodies) EXPECT_LE(printed.count(body), 1u) << body << " went out twice";
  // Opened for writing, as kiv opens it: a journal left behind is rolled back first.
  SQLite::Database db(spool, SQLite::OPEN_READWRITE);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE delivered = 1").getInt64(),
            static_cast<std::int64_t>(printed.size()))
      << "rows marked delivered are exactly the ones printed";
  RecordProperty("printed", static_cast<int>(printed.size()));
}

INSTANTIATE_TEST_SUITE_P(FreePages, DiskFullHandOver, ::testing::ValuesIn(disk_cases()),
                         [](const ::testing::TestParamInfo<DiskCase>& info) {
                           return fmt::format("{}_{}PagesFree",
                                              info.param.seeded == Seeded::kByDeliver
                                                  ? "SeededByDeliver"
                                                  : "SeededByAnotherWriter",
                                              info.param.free_pages);
                         });

}  // namespace
}  // namespace stress
