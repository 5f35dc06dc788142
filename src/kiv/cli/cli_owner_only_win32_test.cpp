// What the real kiv.exe leaves on disk in an empty home: nothing that anyone else may touch.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>
// These need the types windows.h declares.
#include <aclapi.h>
#include <sddl.h>

#include "kiv/os/files.h"
#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/owner_only_win32_test_support.h"
#include "kiv/testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class CliOwnerOnlyTest : public testing::CliFixture {
 protected:
  CliOwnerOnlyTest() { suite_env_ = {{"KIV_SESSION_ID", "s-own"}}; }
};

TEST_F(CliOwnerOnlyTest, RegisterDeliverAndIdleMakeEverythingOwnerOnly) {
  ASSERT_EQ(kiv({"register", "worker", "--session", "s-own"}).code, 0);
  const auto delivered = kiv({"deliver", "worker", "boss"}, "hello");
  ASSERT_EQ(delivered.code, 0) << delivered.err;
  const auto idle = kiv({"hook-idle"}, R"({"session_id":"s-own","hook_event_name":"Stop"})");
  ASSERT_EQ(idle.code, 0) << idle.err;

  const fs::path qel = data_home();
  const fs::path perch = qel / "kivery" / "worker";
  constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  for (const fs::path& dir : {qel, qel / "kivery", perch, perch / "inbox"}) {
    EXPECT_EQ(testing::owner_only_problems(dir, kInherited), std::vector<std::string>{})
        << path_text(dir);
  }
  // The spool is SQLite's own file: it takes the perch's entry on Windows, not under Wine.
  for (const fs::path& file :
       {perch / "info.json", perch / "ready", qel / "kivery" / ".session-cache",
        perch / ".has-messages", perch / ".idle-ready"}) {
    ASSERT_TRUE(path_exists(file)) << path_text(file);
    EXPECT_EQ(testing::owner_only_problems(file, 0), std::vector<std::string>{}) << path_text(file);
  }
}

// Windows has no user ids: another owner is named by its SID, never as "uid 0".
TEST_F(CliOwnerOnlyTest, AnotherOwnerIsNamedByItsSid) {
  ASSERT_EQ(kiv({"register", "alpha"}).code, 0);
  const fs::path perch = kivery() / "alpha";
  PSID everyone = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-1-0", &everyone));
  std::wstring name = perch.native();
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                           everyone, nullptr, nullptr, nullptr);
  ::LocalFree(everyone);
  if (rc != ERROR_SUCCESS || testing::read_permissions(perch).owner != L"S-1-1-0") {
    GTEST_SKIP() << "cannot give the perch away here (Wine keeps the owner)";
  }

  const testing::ProgramRun deliver = kiv({"deliver", "alpha", "bob"}, "a message");
  EXPECT_EQ(deliver.code, 1);
  EXPECT_EQ(deliver.err, fmt::format("kiv: {} belongs to another user (S-1-1-0); remove it or set "
                                     "QEL_HOME to a directory of your own\n",
                                     path_text(perch)));
}

}  // namespace
}  // namespace kiv
