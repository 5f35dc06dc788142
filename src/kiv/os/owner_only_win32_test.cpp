// kiv's owner-only permissions as read back from the file system, and the judgement of who else
// may change a directory. Wine keeps of a DACL only what Unix modes can hold (the owner and
// Everyone, plus SYSTEM with full control, never the protected flag).
#include "kiv/os/owner_only_win32.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <system_error>
#include <vector>

#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/testing/owner_only_win32_test_support.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::os::win32 {
namespace {

using testing::current_user_sid;
using testing::Entry;
using testing::owner_only_problems;
using testing::Permissions;
using testing::read_permissions;
using testing::running_on_wine;

// A security descriptor parsed from SDDL text such as "O:BUD:P(A;;FA;;;WD)".
struct ParsedDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  explicit ParsedDescriptor(const std::wstring& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      throw std::system_error(int(::GetLastError()), std::system_category(), "parsing SDDL");
    }
  }
  ParsedDescriptor(const ParsedDescriptor&) = delete;
  ParsedDescriptor& operator=(const ParsedDescriptor&) = delete;
  ~ParsedDescriptor() { ::LocalFree(descriptor); }
  PACL dacl() const {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    return dacl;
  }
  PSID owner() const {
    BOOL defaulted = FALSE;
    PSID owner = nullptr;
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    return owner;
  }
};

// Gives `path` the DACL of an SDDL text such as "D:P(A;;FA;;;WD)".
void set_dacl(const std::filesystem::path& path, const std::wstring& sddl) {
  const ParsedDescriptor parsed(sddl);
  std::wstring name = path.native();
  const DWORD rc = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, parsed.dacl(), nullptr);
  ASSERT_EQ(rc, DWORD{ERROR_SUCCESS});
}

// Each missing level of `path` made private, as kiv makes its data home, kivery, perch and inbox.
void make_private_chain(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) return;
  make_private_chain(path.parent_path());
  os::create_private_dir(path);
}

class OwnerOnlyTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_ = testkit::TempDir::create();
  const std::wstring me_ = current_user_sid();

  void expect_owner_only(const std::filesystem::path& path, BYTE flags) const {
    EXPECT_EQ(owner_only_problems(path, flags), std::vector<std::string>{}) << path_text(path);
  }
};

constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Every way kiv makes a file ends with no rights for anyone else.
TEST_F(OwnerOnlyTest, FilesKivMakesAreForTheirOwnerOnly) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path&);
  } cases[] = {
      {"rewritten", [](const std::filesystem::path& p) { write_file_atomic(p, "{}"); }},
      {"marker", [](const std::filesystem::path& p) { os::create_marker(p); }},
      {"synced", [](const std::filesystem::path& p) { os::write_file_synced(p, "x"); }},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / c.name;
    c.make(path);
    expect_owner_only(path, 0);
  }
}

TEST_F(OwnerOnlyTest, PrivateDirectoriesAreMadeOwnerOnlyAndExistingOnesKept) {
  const Permissions before = read_permissions(dir_.path());
  const auto deepest = dir_.path() / ".qel" / "kivery" / "agent" / "inbox";
  make_private_chain(deepest);
  for (auto p = deepest; p != dir_.path(); p = p.parent_path()) {
    ASSERT_TRUE(std::filesystem::is_directory(p));
    expect_owner_only(p, kInherited);
  }
  EXPECT_EQ(read_permissions(dir_.path()).entries, before.entries);

  // Again, and over a directory someone else made: no error, and nothing changed.
  std::filesystem::create_directory(dir_.path() / "plain");
  const Permissions plain = read_permissions(dir_.path() / "plain");
  make_private_chain(deepest);
  EXPECT_FALSE(os::create_private_dir(dir_.path() / "plain"));
  EXPECT_EQ(read_permissions(dir_.path() / "plain").entries, plain.entries);
}

TEST_F(OwnerOnlyTest, APrivateDirectoryIsNotMadeOverOrUnderAFile) {
  testing::write_bytes(dir_.path() / "file", "x");
  EXPECT_FALSE(os::create_private_dir(dir_.path() / "file"));
  EXPECT_THROW(os::create_private_dir(dir_.path() / "file" / "below"), std::system_error);
  EXPECT_EQ(testing::read_bytes(dir_.path() / "file"), "x");
}

// SQLite creates its journal with no permissions of its own: it gets the directory's.
TEST_F(OwnerOnlyTest, WhatOthersCreateInAPrivateDirectoryInheritsOwnerOnly) {
  if (running_on_wine()) {
    GTEST_SKIP() << "Wine gives a new file permissions from the umask, never from its directory";
  }
  os::create_private_dir(dir_.path() / "perch");
  const auto journal = dir_.path() / "perch" / "spool.db-journal";
  testing::write_bytes(journal, "x");
  const Entry inherited{ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, me_};
  EXPECT_EQ(read_permissions(journal).entries, std::vector<Entry>{inherited});
}

TEST_F(OwnerOnlyTest, WhoElseMayChangeADirectory) {
  // WD is Everyone, AU Authenticated Users, BU Users, SY SYSTEM, BA Administrators, WD as a
  // right WRITE_DAC; the owner is BU wherever it matters.
  const struct {
    const wchar_t* sddl;
    bool writable;
  } cases[] = {
      {L"D:P(A;OICI;FA;;;{me})", false},
      {L"D:P(A;;FA;;;{me})(A;;FR;;;WD)(A;;FRFX;;;BU)", false},
      {L"D:P(A;;FA;;;{me})(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {L"O:BUD:P(A;;FA;;;BU)", false},
      {L"D:P(A;;FA;;;{me})(A;;FW;;;WD)", true},
      {L"D:P(A;;FA;;;{me})(A;;GW;;;AU)", true},
      {L"D:P(A;;FA;;;{me})(A;;GA;;;BU)", true},
      {L"D:P(A;;0x2;;;BU)", true},        // add a subdirectory
      {L"D:P(A;;0x4;;;BU)", true},        // append
      {L"D:P(A;;0x40;;;BU)", true},       // delete what is inside
      {L"D:P(A;;0x100;;;BU)", true},      // change attributes
      {L"D:P(A;;SD;;;BU)", true},         // delete the directory itself
      {L"D:P(A;;WD;;;WD)", true},         // change its permissions
      {L"D:P(A;;WO;;;WD)", true},         // take it over
      {L"D:P(A;OICIIO;FA;;;WD)", false},  // only for what is made inside
      {L"D:P(D;;FA;;;WD)", false},
      {L"D:(A;ID;FA;;;WD)", true},  // handed down from a parent still counts
  };
  for (const auto& c : cases) {
    std::wstring sddl = c.sddl;
    if (const auto at = sddl.find(L"{me}"); at != std::wstring::npos) sddl.replace(at, 4, me_);
    SCOPED_TRACE(path_text(std::filesystem::path(sddl)));
    const ParsedDescriptor parsed(sddl);
    EXPECT_EQ(dacl_lets_others_change(parsed.dacl(), parsed.owner()), c.writable);
  }
  EXPECT_TRUE(dacl_lets_others_change(nullptr, nullptr));
}

// What Wine keeps on disk: Everyone's rights, and a missing DACL.
TEST_F(OwnerOnlyTest, WritableByOthersReadsThePathsOwnPermissions) {
  const auto dir = dir_.path() / "kivery";
  os::create_private_dir(dir);
  EXPECT_FALSE(writable_by_others(dir));
  set_dacl(dir, L"D:P(A;OICI;FA;;;" + me_ + L")(A;OICI;FW;;;WD)");
  EXPECT_TRUE(writable_by_others(dir));
  std::wstring name = dir.native();
  ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr),
            DWORD{ERROR_SUCCESS});
  EXPECT_TRUE(writable_by_others(dir));
  EXPECT_THROW(writable_by_others(dir_.path() / "absent"), std::system_error);
}

// Under Wine, Everyone is still shown a right to read afterwards; Windows keeps the one entry.
TEST_F(OwnerOnlyTest, MakingAPathOwnerOnlyTakesTheRightsOfOthersAway) {
  const auto dir = dir_.path() / "d";
  std::filesystem::create_directory(dir);
  testing::write_bytes(dir / "f", "x");
  for (const auto& path : {dir, dir / "f"}) {
    SCOPED_TRACE(path_text(path));
    set_dacl(path, L"D:P(A;;FA;;;" + me_ + L")(A;;FA;;;WD)");
    ASSERT_TRUE(writable_by_others(path));
    make_owner_only(path);
    EXPECT_FALSE(writable_by_others(path));
    if (!running_on_wine()) expect_owner_only(path, path == dir ? kInherited : 0);
  }
  EXPECT_THROW(make_owner_only(dir_.path() / "absent"), std::system_error);
}

// Wine takes a new owner without complaint but keeps none, so another owner is judged from a
// parsed descriptor.
TEST_F(OwnerOnlyTest, OwnershipIsTheCurrentUsers) {
  os::create_private_dir(dir_.path() / "mine");
  EXPECT_TRUE(owned_by_current_user(dir_.path() / "mine"));
  EXPECT_THROW(owned_by_current_user(dir_.path() / "absent"), std::system_error);

  BOOL admin = FALSE;
  const ParsedDescriptor administrators(L"O:BA");
  ASSERT_TRUE(::CheckTokenMembership(nullptr, administrators.owner(), &admin));
  const struct {
    std::wstring owner;
    bool mine;
  } cases[] = {
      {me_, true},
      {L"BU", false},           // Users
      {L"WD", false},           // Everyone
      {L"SY", false},           // SYSTEM
      {L"BA", admin != FALSE},  // Administrators, when this user is one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(path_text(std::filesystem::path(c.owner)));
    const ParsedDescriptor parsed(L"O:" + c.owner);
    EXPECT_EQ(owner_is_current_user(parsed.owner()), c.mine);
  }
  EXPECT_FALSE(owner_is_current_user(nullptr));
}

}  // namespace
}  // namespace kiv::os::win32
