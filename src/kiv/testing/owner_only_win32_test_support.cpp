/*
 * Reads a path's owner and DACL into plain values and judges whether they keep the path to the
 * current user. SIDs are turned into text at once, so comparisons need no Windows pointers and
 * results outlive the descriptor they came from. Failures to read throw, while unwanted
 * permissions come back as a list of readable problems.
 */
#include "kiv/testing/owner_only_win32_test_support.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <stdexcept>
#include <system_error>

#include "kiv/os/files.h"

namespace kiv::testing {

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) throw std::runtime_error("ConvertSidToStringSidW");
  // Copied first, because the text belongs to the system's allocation and must be given back with
  // LocalFree.
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

std::wstring current_user_sid() {
  os::win32::OwnerOnlySecurity security(os::win32::OwnerOnlySecurity::Kind::kFile);
  return sid_text(security.user());
}

namespace {

std::string text_of(const Entry& e) {
  return fmt::format("{{type {}, flags {}, mask {:x}, {}}}", e.type, e.flags, e.mask,
                     path_text(std::filesystem::path(e.sid)));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << text_of(e); }

Permissions read_permissions(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // The call returns its error code directly, so rc is what goes into the exception. owner and
  // dacl point into descriptor, which must therefore stay allocated until the last entry is read.
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    throw std::system_error(int(rc), std::system_category(), "reading " + path_text(path));
  }
  Permissions permissions;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  permissions.is_protected = (control & SE_DACL_PROTECTED) != 0;
  permissions.owner = sid_text(owner);
  // A null DACL yields no entries, which owner_only_problems then reports as missing full control.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    // Allowed and denied entries share this layout: header, mask, then the SID starting in place
    // at SidStart.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    permissions.entries.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                                   sid_text(&allowed->SidStart)});
  }
  ::LocalFree(descriptor);
  return permissions;
}

std::vector<std::string> owner_only_problems(const std::filesystem::path& path, BYTE flags) {
  const std::wstring me = current_user_sid();
  const Permissions permissions = read_permissions(path);
  std::vector<std::string> problems;
  if (permissions.owner != me) {
    problems.push_back("owned by " + path_text(std::filesystem::path(permissions.owner)));
  }
  bool full_control = false;
  for (const Entry& e : permissions.entries) {
    // Mask and flags must match exactly. With flags 0, a full-control entry for the user that
    // carries INHERITED_ACE fails here, is listed below as inherited, and leaves full_control
    // false: two problems from one entry. Denied entries are passed over, since they grant
    // nothing.
    if (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid == me && e.mask == FILE_ALL_ACCESS &&
        e.flags == flags) {
      full_control = true;
    } else if (e.type != ACCESS_DENIED_ACE_TYPE &&
               ((e.sid != me && e.sid != L"S-1-5-18" && e.sid != L"S-1-5-32-544") ||
                (e.flags & INHERITED_ACE) != 0)) {
      problems.push_back("entry " + text_of(e));
    }
  }
  if (!full_control) problems.push_back("no full control for this user");
  return problems;
}

bool running_on_wine() {
  // Wine's ntdll exports this extra function; the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace kiv::testing
