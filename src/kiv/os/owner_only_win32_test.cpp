// kiv's owner-only permissions as read back from the file system, and the judgement of who else
// may change a directory. Wine keeps of a DACL only what Unix modes can hold (the owner and
// Everyone, plus SYSTEM with full control, never the protected flag), so the checks on files
// ask what real Windows and Wine both show: that nobody but the owner, SYSTEM or the
// Administrators has any right at all.
#include "kiv/os/owner_only_win32.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <system_error>
#include <vector>

#include "kiv/files.h"
#include "kiv/os/os.h"
#include "kiv/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::os::win32 {
namespace {

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) throw std::runtime_error("ConvertSidToStringSidW");
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

std::wstring current_user_sid() {
  OwnerOnlySecurity security(OwnerOnlySecurity::Kind::kFile);
  return sid_text(security.user());
}

struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::wstring sid;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{type " << int(e.type) << ", flags " << int(e.flags) << ", mask " << std::hex
             << e.mask << std::dec << ", " << path_text(std::filesystem::path(e.sid)) << "}";
}

struct Permissions {
  bool is_protected = false;
  std::wstring owner;
  std::vector<Entry> entries;
};

Permissions read_permissions(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) throw std::system_error(int(rc), std::system_category(), "reading");
  Permissions permissions;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  permissions.is_protected = (control & SE_DACL_PROTECTED) != 0;
  permissions.owner = sid_text(owner);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    permissions.entries.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                                   sid_text(&allowed->SidStart)});
  }
  ::LocalFree(descriptor);
  return permissions;
}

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

bool running_on_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class OwnerOnlyTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_ = testkit::TempDir::create();
  const std::wstring me_ = current_user_sid();

  // The entries of `path` that give someone else than this user, SYSTEM or the Administrators
  // any right, or that came down from a parent; and whether this user has full control.
  void expect_owner_only(const std::filesystem::path& path, BYTE flags) const {
    SCOPED_TRACE(path_text(path));
    const Permissions permissions = read_permissions(path);
    EXPECT_EQ(permissions.owner, me_);
    std::vector<Entry> foreign;
    bool full_control = false;
    for (const Entry& e : permissions.entries) {
      if (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid == me_ && e.mask == FILE_ALL_ACCESS &&
          e.flags == flags) {
        full_control = true;
      } else if (e.type != ACCESS_DENIED_ACE_TYPE &&
                 ((e.sid != me_ && e.sid != L"S-1-5-18" && e.sid != L"S-1-5-32-544") ||
                  (e.flags & INHERITED_ACE) != 0)) {
        foreign.push_back(e);
      }
    }
    EXPECT_TRUE(full_control);
    EXPECT_EQ(foreign, std::vector<Entry>{});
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
  os::create_private_directories(deepest);
  for (auto p = deepest; p != dir_.path(); p = p.parent_path()) {
    ASSERT_TRUE(std::filesystem::is_directory(p));
    expect_owner_only(p, kInherited);
  }
  EXPECT_EQ(read_permissions(dir_.path()).entries, before.entries);

  // Again, and over a directory someone else made: no error, and nothing changed.
  std::filesystem::create_directory(dir_.path() / "plain");
  const Permissions plain = read_permissions(dir_.path() / "plain");
  os::create_private_directories(deepest);
  os::create_private_directories(dir_.path() / "plain");
  EXPECT_EQ(read_permissions(dir_.path() / "plain").entries, plain.entries);
}

TEST_F(OwnerOnlyTest, APrivateDirectoryIsNotMadeOverOrUnderAFile) {
  testing::write_bytes(dir_.path() / "file", "x");
  EXPECT_THROW(os::create_private_directories(dir_.path() / "file"), std::system_error);
  EXPECT_THROW(os::create_private_directories(dir_.path() / "file" / "below"), std::system_error);
  EXPECT_EQ(testing::read_bytes(dir_.path() / "file"), "x");
}

// SQLite creates its journal with no permissions of its own: it gets the directory's.
TEST_F(OwnerOnlyTest, WhatOthersCreateInAPrivateDirectoryInheritsOwnerOnly) {
  if (running_on_wine()) {
    GTEST_SKIP() << "Wine gives a new file permissions from the umask, never from its directory";
  }
  os::create_private_directories(dir_.path() / "perch");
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
  os::create_private_directories(dir);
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

TEST_F(OwnerOnlyTest, OwnershipIsTheCurrentUsers) {
  os::create_private_directories(dir_.path() / "mine");
  EXPECT_TRUE(owned_by_current_user(dir_.path() / "mine"));
  EXPECT_THROW(owned_by_current_user(dir_.path() / "absent"), std::system_error);
}

}  // namespace
}  // namespace kiv::os::win32
