#pragma once
// Owner-only storage on Windows, the counterpart of modes 0700 and 0600: a protected DACL (one
// that inherits nothing from above) with a single entry granting the current user full control.
// Only the Windows side of the platform seam includes this.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kiv::os::win32 {

// A security descriptor to hand CreateFileW or CreateDirectoryW. A directory's entry is
// inherited by what is later made inside it (SQLite's journals, say) without asking for it.
class OwnerOnlySecurity {
 public:
  enum class Kind { kFile, kDirectory };
  explicit OwnerOnlySecurity(Kind kind);
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSID user() const;
  PACL dacl() const { return reinterpret_cast<PACL>(acl_.get()); }

 private:
  std::unique_ptr<unsigned char[]> token_user_;
  std::unique_ptr<unsigned char[]> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Makes one directory for its owner only. False when something already exists at `path`
// (left as it is); any other failure throws std::system_error.
bool create_owner_only_directory(const std::filesystem::path& path);

// Replaces the DACL of an existing file or directory with the owner-only one.
void make_owner_only(const std::filesystem::path& path);

// True when the DACL of `path` lets anyone but its owner, the current user, SYSTEM or the
// Administrators write, delete or re-permission it; a missing (NULL) DACL lets everyone.
bool writable_by_others(const std::filesystem::path& path);
// The same judgement of a DACL (nullptr: none at all) and the owner it belongs with.
bool dacl_lets_others_change(const ACL* dacl, PSID owner);

// The owner of `path` for messages: its SID as text (S-1-5-...).
std::string owner_text(const std::filesystem::path& path);
// True when the current user owns `path`.
bool owned_by_current_user(const std::filesystem::path& path);
// The same judgement of an owner: the user, or the Administrators when the user is one of them.
bool owner_is_current_user(PSID owner);
// True when `path` (with `of_link`, a link at `path` itself, never what it names) is owned by the
// current user, SYSTEM or the Administrators: an owner that could change anything of the user's.
bool owned_by_user_or_system(const std::filesystem::path& path, bool of_link);
// The owner of the link at `path` itself for messages, as owner_text gives it.
std::string link_owner_text(const std::filesystem::path& path);

}  // namespace kiv::os::win32
