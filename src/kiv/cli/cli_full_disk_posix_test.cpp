// A spool that cannot grow, as on a full disk, through the built kiv. A hand-over that needs
// more room in the file must find out before anything goes out: the agent sees nothing, the user
// hears why, and the next hook hands the message over whole, once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/os/files.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FullDiskCliTest : public testing::CliFixture {
 protected:
  fs::path spool() const { return perch("alice") / "spool.db"; }

  // hook-check with no room past the spool's present size: a write beyond it fails (EFBIG, with
  // the signal ignored), as a write that needs new blocks on a full disk does.
  ProgramRun hook_check_that_cannot_grow_the_spool() const {
    const auto blocks = fs::file_size(spool()) / 512;  // the shell counts 512-byte blocks
    return run("/bin/sh",
               {"-c", fmt::format("trap '' XFSZ; ulimit -f {}; exec \"$0\" hook-check", blocks),
                testing::kiv_executable().string()},
               testing::hook_payload("s-alice", "PostToolUse"));
  }
};

// A message too big for one hand-over, left in the inbox (as deliver does while the spool is
// busy): handing it over keeps the whole text in the spool, which makes the file longer.
TEST_F(FullDiskCliTest, AHandOverThatMustGrowTheSpoolHandsNothingOverAndTheNextOneAll) {
  const fs::path perch = lay_perch("alice", "s-alice");
  ASSERT_EQ(kiv({"deliver", "alice", "bob"}, "first").code, 0);
  ASSERT_TRUE(has(hook_check("s-alice").out, "first"));
  const std::string big(1 << 20, 'x');
  testing::write_inbox_file(perch, "1000000000000000000", big);

  const ProgramRun full = hook_check_that_cannot_grow_the_spool();
  EXPECT_EQ(full.code, 0) << full.err;
  EXPECT_TRUE(testing::hands_nothing_over(full.out)) << full.out.substr(0, 300);
  ASSERT_EQ(testing::lines_of(full.err).size(), 1u) << full.err;
  EXPECT_TRUE(has(full.err, "cannot write")) << full.err;
  EXPECT_FALSE(has(full.err, "not an error"))
      << "the reason, not SQLite's last message: " << full.err;
  EXPECT_TRUE(has(full.out, "systemMessage")) << "the user is told: " << full.out;

  const ProgramRun next = hook_check("s-alice");
  EXPECT_TRUE(has(next.out, "bytes left out")) << next.out.substr(0, 300);
  EXPECT_TRUE(has(next.out, " show alice 2")) << next.out.substr(0, 300);
  const ProgramRun whole = kiv({"show", "alice", "2"});
  EXPECT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(whole.out, big);
  EXPECT_TRUE(testing::hands_nothing_over(hook_check("s-alice").out)) << "handed over twice";
  EXPECT_TRUE(fs::is_empty(perch / "inbox"));
}

}  // namespace
}  // namespace kiv
