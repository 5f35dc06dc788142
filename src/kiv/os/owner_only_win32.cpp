/*
 * Builds a security descriptor that grants access to the process's user alone, puts it on new or
 * existing paths, and judges from a path's owner and DACL who else could change it. Both halves
 * start from the user SID in the process token, which is queried afresh each time, so no state is
 * kept between calls. The path-based checks first read a FileSecurity, then pass its owner or DACL
 * to a check that works on those alone. SIDs and ACLs travel as bare pointers into a token buffer
 * or descriptor, so whatever holds that memory must outlive their use.
 */
#include "kiv/os/owner_only_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <system_error>

#include "kiv/os/win32_support.h"

namespace kiv::os::win32 {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The TOKEN_USER of this process, in a buffer of its own.
std::unique_ptr<unsigned char[]> query_token_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw_last_error("opening this process's token");
  }
  const Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The sizing call above is expected to fail for want of a buffer, so its result is ignored; only
  // a size still at zero means a real error.
  if (size == 0) throw_last_error("asking for the current user");
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
    throw_last_error("asking for the current user");
  }
  return buffer;
}

// The result points into `token_user` and is valid only as long as that buffer.
PSID sid_of(const std::unique_ptr<unsigned char[]>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.get())->User.Sid;
}

// A well-known group or account such as SYSTEM, in a buffer of its own.
std::unique_ptr<unsigned char[]> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  // Room for the largest possible SID, which spares a sizing call; CreateWellKnownSid overwrites
  // `size` with the length used.
  DWORD size = SECURITY_MAX_SID_SIZE;
  auto sid = std::make_unique<unsigned char[]>(size);
  if (!::CreateWellKnownSid(type, nullptr, sid.get(), &size)) {
    throw_last_error("making a well-known SID");
  }
  return sid;
}

// The owner and DACL of `path`, both pointing into the descriptor that owns them.
struct FileSecurity {
  std::unique_ptr<void, LocalFreer> descriptor;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

FileSecurity read_security(const std::filesystem::path& path) {
  FileSecurity security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(
      path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &security.owner, nullptr, &security.dacl, nullptr, &descriptor);
  // This API returns its error code instead of leaving it for GetLastError, hence throw_error with
  // `rc`.
  if (rc != ERROR_SUCCESS) throw_error(rc, "reading the permissions of " + display(path));
  security.descriptor.reset(descriptor);
  return security;
}

// The same of a link (a reparse point) itself: opened without following it.
FileSecurity read_link_security(const std::filesystem::path& path) {
  // READ_CONTROL is enough to read the owner and DACL. Backup semantics are needed for a handle to
  // a directory, which a link may be too.
  const Handle link(::CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link.valid()) throw_last_error("reading the owner of " + display(path));
  FileSecurity security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(
      link.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &security.owner, nullptr, &security.dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) throw_error(rc, "reading the owner of " + display(path));
  security.descriptor.reset(descriptor);
  return security;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  // Falls back to a phrase instead of throwing, since the text is meant for messages.
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "an unknown owner";
  // Takes over the string Windows allocated before narrow runs, so it is freed even if narrow
  // throws.
  const std::unique_ptr<void, LocalFreer> freed(text);
  return narrow(text);
}

// Writing data, adding or deleting entries, changing attributes, the DACL or the owner.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                      WRITE_DAC | WRITE_OWNER;

bool names_a_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error("reading " + display(path));
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// The descriptor stores pointers to the SID in `token_user_` and to the ACL in `acl_`, so both
// buffers must live as long as it does.
OwnerOnlySecurity::OwnerOnlySecurity(Kind kind) : token_user_(query_token_user()) {
  const PSID sid = user();
  // ACCESS_ALLOWED_ACE already counts the first DWORD of its SID, so that is subtracted before the
  // whole SID is added: 8 + 12 - 4 = 16 bytes, plus 28 for a SID with five subauthorities, gives
  // 44.
  const DWORD acl_size =
      static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
      ::GetLengthSid(sid);
  acl_ = std::make_unique<unsigned char[]>(acl_size);
  const DWORD inheritance =
      kind == Kind::kDirectory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  // The order matters: the ACL and the descriptor must each be initialized before anything is put
  // in them, and the first failure stops the chain with its error code intact. The owner is set
  // explicitly because an elevated process may otherwise create objects owned by Administrators.
  if (!::InitializeAcl(dacl(), acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(dacl(), ACL_REVISION, inheritance, FILE_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl(), FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    throw_last_error("making an owner-only security descriptor");
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

PSID OwnerOnlySecurity::user() const { return sid_of(token_user_); }

bool create_owner_only_directory(const std::filesystem::path& path) {
  OwnerOnlySecurity security(OwnerOnlySecurity::Kind::kDirectory);
  // The permissions are in place from the moment the directory exists, with no interval under
  // inherited ones.
  if (::CreateDirectoryW(path.c_str(), security.attributes())) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  throw_last_error("creating " + display(path));
}

void make_owner_only(const std::filesystem::path& path) {
  OwnerOnlySecurity security(names_a_directory(path) ? OwnerOnlySecurity::Kind::kDirectory
                                                     : OwnerOnlySecurity::Kind::kFile);
  // The API takes a writable string; it does not change it.
  std::wstring name = path.native();
  // Only the DACL is passed, not the descriptor with its protected flag, so protection is
  // requested through PROTECTED_DACL_SECURITY_INFORMATION. The owner stays as it was.
  const DWORD rc = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, security.dacl(), nullptr);
  if (rc != ERROR_SUCCESS) throw_error(rc, "restricting " + display(path) + " to its owner");
}

bool writable_by_others(const std::filesystem::path& path) {
  const FileSecurity security = read_security(path);
  return dacl_lets_others_change(security.dacl, security.owner);
}

bool dacl_lets_others_change(const ACL* dacl, PSID owner) {
  // No DACL means full access for everyone, whereas an empty one grants nothing and falls through
  // the loop to false.
  if (dacl == nullptr) return true;
  const auto user = query_token_user();
  const auto system = well_known_sid(WinLocalSystemSid);
  const auto administrators = well_known_sid(WinBuiltinAdministratorsSid);
  const auto trusted = [&](PSID sid) {
    return (owner != nullptr && ::EqualSid(sid, owner)) || ::EqualSid(sid, sid_of(user)) ||
           ::EqualSid(sid, system.get()) || ::EqualSid(sid, administrators.get());
  };
  // Generic bits lie outside kChangeRights and would go unnoticed unmapped. GENERIC_WRITE becomes
  // FILE_GENERIC_WRITE, which contains FILE_WRITE_DATA and so matches; GENERIC_READ maps to rights
  // that share no bit with the mask.
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  // GetAce takes a writable ACL; it does not change it.
  const auto acl = const_cast<ACL*>(dacl);
  // One matching entry decides the answer. Deny entries are not offset against it, so an allowance
  // counts even where an earlier denial would cancel it.
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) throw_last_error("reading an access control list");
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Deny entries only take rights away, and one that is only handed down does not apply here.
    // The callback kind has the same layout as the plain one.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &mapping);
    // The entry's SID has variable length and begins at SidStart, so the address of that field
    // serves as the PSID.
    if ((mask & kChangeRights) != 0 && !trusted(&allowed->SidStart)) return true;
  }
  return false;
}

std::string owner_text(const std::filesystem::path& path) {
  return sid_text(read_security(path).owner);
}

std::string link_owner_text(const std::filesystem::path& path) {
  return sid_text(read_link_security(path).owner);
}

bool owned_by_current_user(const std::filesystem::path& path) {
  return owner_is_current_user(read_security(path).owner);
}

bool owner_is_current_user(PSID owner) {
  if (owner == nullptr) return false;
  // The temporary token buffer lives until the end of the full condition, long enough for EqualSid
  // to read the SID inside it.
  if (::EqualSid(owner, sid_of(query_token_user()))) return true;
  // An elevated administrator's files are owned by the Administrators group.
  const auto administrators = well_known_sid(WinBuiltinAdministratorsSid);
  BOOL member = FALSE;
  // Membership counts only if the group is enabled in the token: an administrator running
  // unelevated has it for denial only, and gets false.
  return ::EqualSid(owner, administrators.get()) &&
         ::CheckTokenMembership(nullptr, administrators.get(), &member) && member;
}

bool owned_by_user_or_system(const std::filesystem::path& path, bool of_link) {
  const FileSecurity security = of_link ? read_link_security(path) : read_security(path);
  if (owner_is_current_user(security.owner)) return true;
  const auto system = well_known_sid(WinLocalSystemSid);
  const auto administrators = well_known_sid(WinBuiltinAdministratorsSid);
  // Unlike owner_is_current_user, this accepts Administrators whether or not the user is a member.
  // The null check comes first because EqualSid needs valid SIDs.
  return security.owner != nullptr && (::EqualSid(security.owner, system.get()) ||
                                       ::EqualSid(security.owner, administrators.get()));
}

}  // namespace kiv::os::win32
