/*
 * Checks how perches are written, read back and listed, in a fresh temporary directory for each
 * test. Some tests go through write_perch() and compare the exact bytes; others lay files by hand,
 * as another writer would, to pin what the readers accept and what they fall back to. The last
 * ones cover which names count as agents.
 */
#include "kiv/store/perch.h"

#include <gtest/gtest.h>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv {
namespace {

class PerchTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_ = testkit::TempDir::create();
  // Initialised from dir_, so it must stay declared after it. The kivery directory itself is not
  // made here.
  Kivery kivery_{dir_.path() / "kivery"};
};

TEST_F(PerchTest, RendersTheSixEntriesInOrder) {
  PerchInfo info;
  info.kiv_id = "empty-agent";
  info.started = "12:00:00 PDT";
  info.pid = 4242;
  info.session_id = "test-session-empty-001";
  // Mode and state come from PerchInfo's initialisers; the unset start time and host leave no
  // entry at all.
  EXPECT_EQ(render_perch_info(info),
            "{\"kiv_id\":\"empty-agent\",\"started\":\"12:00:00 PDT\",\"mode\":\"listen\","
            "\"pid\":4242,\"session_id\":\"test-session-empty-001\",\"state\":\"listener\"}");
}

TEST_F(PerchTest, ReadsAPerchLaidByAnotherWriter) {
  testing::lay_perch(kivery_.dir(), "msg-agent", "test-session-msg-002", 77);
  const auto info = read_perch_info(kivery_.perch("msg-agent"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kiv_id, "msg-agent");
  EXPECT_EQ(info->started, "12:00:00 PDT");
  EXPECT_EQ(info->pid, 77);
  EXPECT_EQ(info->session_id, "test-session-msg-002");
}

TEST_F(PerchTest, UnreadableOrMalformedInfoIsNoRegistration) {
  const Perch perch = kivery_.perch("a");
  // Nothing is on disk yet: a missing file reads as no registration rather than throwing.
  EXPECT_FALSE(read_perch_info(perch));
  std::filesystem::create_directories(perch.dir());
  // Three of these fail to parse; "[]" and "\"x\"" are valid JSON but no object.
  for (const char* text : {"", "{", "[]", "\"x\"", "not json"}) {
    testing::write_bytes(perch.info_file(), text);
    EXPECT_FALSE(read_perch_info(perch)) << text;
  }
  // An object with mistyped entries is still a registration; only those entries fall back.
  testing::write_bytes(perch.info_file(), "{\"session_id\":5,\"pid\":\"7\"}");
  const auto info = read_perch_info(perch);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "");
  EXPECT_EQ(info->pid, 0);
}

TEST_F(PerchTest, ReRegisteringKeepsInboxAndSpool) {
  const Perch perch = kivery_.perch("agent");
  PerchInfo info;
  info.kiv_id = "agent";
  info.session_id = "s1";
  write_perch(perch, info);
  testing::write_inbox_file(perch.dir(), "1", "kept");
  // No real database is needed, since write_perch() must not touch the file at all.
  testing::write_bytes(perch.spool_file(), "spool bytes");
  info.session_id = "s2";
  write_perch(perch, info);
  EXPECT_EQ(read_perch_info(perch)->session_id, "s2");
  EXPECT_EQ(testing::read_bytes(perch.inbox() / "1-99999.msg"), "kept");
  EXPECT_EQ(testing::read_bytes(perch.spool_file()), "spool bytes");
  EXPECT_EQ(testing::read_bytes(perch.ready_file()), "");
}

TEST_F(PerchTest, TheStartTimeIsASeventhEntryThatOthersMayLeaveOut) {
  PerchInfo info;
  info.kiv_id = "a";
  info.pid = 12;
  // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
  // change.
  info.pid_start = 18446744073709551615u;
  const Perch perch = kivery_.perch("a");
  write_perch(perch, info);
  EXPECT_EQ(testing::read_bytes(perch.info_file()),
            "{\"kiv_id\":\"a\",\"started\":\"\",\"mode\":\"listen\",\"pid\":12,"
            "\"session_id\":\"\",\"state\":\"listener\",\"pid_start\":18446744073709551615}");
  EXPECT_EQ(read_perch_info(perch)->pid_start, info.pid_start);
  testing::lay_perch(kivery_.dir(), "b", "s", 12);
  EXPECT_FALSE(read_perch_info(kivery_.perch("b"))->pid_start);
  testing::write_bytes(perch.info_file(), "{\"pid\":12,\"pid_start\":-5}");
  EXPECT_FALSE(read_perch_info(perch)->pid_start) << "not a start time";
}

TEST_F(PerchTest, AgentsAreValidlyNamedDirectoriesOnly) {
  testing::lay_perch(kivery_.dir(), "b-agent", "s", 1);
  testing::lay_perch(kivery_.dir(), "a-agent", "s", 1);
  // Each of these three fails one test: the first two have names that are not valid, the last is
  // no directory.
  std::filesystem::create_directories(kivery_.dir() / ".hidden");
  testing::write_bytes(kivery_.dir() / ".session-cache", "{}");
  testing::write_bytes(kivery_.dir() / "plain-file", "");
  EXPECT_EQ(kivery_.agents(), (std::vector<std::string>{"a-agent", "b-agent"}));
  EXPECT_TRUE(Kivery(dir_.path() / "absent").agents().empty());
}

TEST_F(PerchTest, PerchRefusesNamesThatWouldLeaveTheKivery) {
  EXPECT_THROW(kivery_.perch(".."), Error);
  EXPECT_THROW(kivery_.perch("../x"), Error);
  // The kivery's own files lie beside the perches, so no agent may take such a name.
  EXPECT_THROW(kivery_.perch(".session-cache"), Error);
}

}  // namespace
}  // namespace kiv
