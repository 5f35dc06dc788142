/*
 * Exercises the inbox on real files in a temporary directory: the order and choice of waiting
 * files, the parsing of the reply line, and the life of a claim. Tests place files by hand,
 * including claims under chosen pids, then look at what waiting_messages offers and what
 * InboxClaim leaves on disk. The pid in a claim's name decides the outcome, so the tests use this
 * process, an exited child and a pid too high to exist.
 */
#include "kiv/store/inbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  InboxTest() { std::filesystem::create_directories(inbox()); }
  std::filesystem::path perch() const { return dir_.path(); }
  std::filesystem::path inbox() const { return dir_.path() / "inbox"; }
  // Scans the directory anew at each call, so a test sees the effect of its latest renames.
  std::vector<std::string> stems() const {
    std::vector<std::string> out;
    for (const auto& entry : waiting_messages(inbox())) out.push_back(entry.stem);
    return out;
  }

  testkit::TempDir dir_ = testkit::TempDir::create();
};

// As text "999999999" would sort after "1797732449186930202", so a plain name sort fails here. Two
// files share one stamp, and their stems "-00001" and "-99999" settle the order.
TEST_F(InboxTest, OrdersByTheStampNotTheName) {
  testing::write_inbox_file(perch(), "1797732449186930203", "c");
  testing::write_inbox_file(perch(), "999999999", "b");  // 0.999999999 s: shorter, older
  testing::write_inbox_file(perch(), "1797732449186930202", "a");
  testing::write_bytes(inbox() / "1797732449186930202-00001.msg", "same stamp, name decides");
  EXPECT_EQ(stems(),
            (std::vector<std::string>{"999999999-99999", "1797732449186930202-00001",
                                      "1797732449186930202-99999", "1797732449186930203-99999"}));
  const auto entries = waiting_messages(inbox());
  // Nine digits are all nanoseconds, so the seconds are 0; the 19-digit stamp splits after its
  // tenth digit.
  EXPECT_EQ(entries[0].seconds, 0);
  EXPECT_EQ(entries[0].nanos, 999999999);
  EXPECT_EQ(entries[3].seconds, 1797732449);
  EXPECT_EQ(entries[3].nanos, 186930203);
}

TEST_F(InboxTest, OnlyRegularMsgFilesWait) {
  testing::write_inbox_file(perch(), "5", "real");
  testing::write_bytes(inbox() / ".msg", "no stem");
  testing::write_bytes(inbox() / "1-1.MSG", "case matters");
  testing::write_bytes(inbox() / "1-1.msg.txt", "other extension");
  // The directory and the link both bear well-formed message names, so only their file type can
  // keep them out. The link even points at the one file that does count.
  std::filesystem::create_directories(inbox() / "2-1.msg");
  testing::make_symlink(inbox() / "5-99999.msg", inbox() / "3-1.msg");
  EXPECT_EQ(stems(), (std::vector<std::string>{"5-99999"}));
  EXPECT_TRUE(waiting_messages(perch() / "no-inbox").empty());
}

struct ParseCase {
  std::string content;
  std::string from;
  std::string body;
};

// The cases cover a "\n" and a "\r\n" line end, a reply line with no newline, a marker that is not
// on the first line and so stays in the body, and empty content.
TEST_F(InboxTest, ParsesReplyToAndBody) {
  const ParseCase cases[] = {
      {"__REPLY_TO__:late-sender\nLate message for idle drain", "late-sender",
       "Late message for idle drain"},
      {"__REPLY_TO__:crlf\r\nbody\nmore", "crlf", "body\nmore"},
      {"__REPLY_TO__:only-sender", "only-sender", ""},
      {"plain body\n__REPLY_TO__:not-first", "", "plain body\n__REPLY_TO__:not-first"},
      {"", "", ""},
  };
  InboxEntry entry;
  entry.stem = "7-99999";
  entry.seconds = 7;
  for (const auto& c : cases) {
    const Message message = parse_inbox_message(entry, c.content);
    EXPECT_EQ(message.from, c.from) << c.content;
    EXPECT_EQ(message.body, c.body) << c.content;
    EXPECT_EQ(message.id, "7-99999");
    EXPECT_EQ(message.sent, 7);
  }
}

TEST_F(InboxTest, AClaimIsExclusiveAndGoesBackUnlessFinished) {
  const auto file = testing::write_inbox_file(perch(), "1", "__REPLY_TO__:x\nhi");
  const auto entry = waiting_messages(inbox()).at(0);
  {
    auto claim = InboxClaim::take(entry);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(path_exists(file));
    EXPECT_TRUE(waiting_messages(inbox()).empty());  // our own live claim is not offered
    EXPECT_FALSE(InboxClaim::take(entry));           // a second taker loses
    EXPECT_EQ(claim->read()->body, "hi");
  }
  EXPECT_EQ(testing::read_bytes(file), "__REPLY_TO__:x\nhi");
  auto claim = InboxClaim::take(waiting_messages(inbox()).at(0));
  ASSERT_TRUE(claim);
  // With the claim finished the destructor has nothing to give back, which the empty directory
  // confirms.
  claim->finish();
  EXPECT_TRUE(std::filesystem::is_empty(inbox()));
}

TEST_F(InboxTest, AClaimOfADeadProcessIsOfferedAgain) {
  // A process that has run and exited: on Windows the child object still holds a handle to it,
  // so its pid stays openable and only its exit state tells it is gone.
  testkit::Child exited = testkit::Child::spawn(
      testkit::Command{os::executable_path(), {"--gtest_filter=-*"}, {}, std::nullopt});
  // The child must have exited before its pid goes into a file name, or the claim would count as
  // live and not be offered.
  exited.drain();
  ASSERT_EQ(exited.wait(), 0);
  testing::write_bytes(inbox() / fmt::format("3-99999.msg.taken-{}", exited.id()), "exited");
  // Far above any pid the system hands out, so never alive.
  testing::write_bytes(inbox() / "4-99999.msg.taken-2000000000", "orphan");
  testing::write_bytes(inbox() / fmt::format("5-99999.msg.taken-{}", os::current_pid()), "live");
  const auto entries = waiting_messages(inbox());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].stem, "3-99999");
  EXPECT_EQ(entries[1].stem, "4-99999");
  // Taking the orphan swaps the dead pid in its name for ours; letting go then restores the plain
  // name, without either tag.
  auto claim = InboxClaim::take(entries[1]);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->read()->body, "orphan");
  claim.reset();
  EXPECT_EQ(testing::read_bytes(inbox() / "4-99999.msg"), "orphan");
}

TEST_F(InboxTest, UnreadableClaimReportsAnError) {
  std::filesystem::create_directories(inbox());
  const auto file = testing::write_inbox_file(perch(), "1", "x");
  auto claim = InboxClaim::take(waiting_messages(inbox()).at(0));
  ASSERT_TRUE(claim);
  // Deletes the claimed file behind the claim's back, so read() finds nothing and must throw. The
  // destructor's rename fails as well, and must do so quietly.
  std::filesystem::remove(inbox() / fmt::format("1-99999.msg.taken-{}", os::current_pid()));
  EXPECT_THROW(claim->read(), Error);
}

}  // namespace
}  // namespace kiv
