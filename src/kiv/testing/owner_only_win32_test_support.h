#pragma once
// Reading back the permissions of a path on Windows, for the tests of kiv's owner-only storage.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "kiv/os/owner_only_win32.h"

namespace kiv::testing {

std::wstring sid_text(PSID sid);
std::wstring current_user_sid();

// One entry of a DACL; sid as text ("S-1-1-0" is Everyone).
struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::wstring sid;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Entry& e);

struct Permissions {
  bool is_protected = false;
  std::wstring owner;
  std::vector<Entry> entries;
};
Permissions read_permissions(const std::filesystem::path& path);

// Why `path` is not for this user only: another owner, no full control (with these inheritance
// flags) for the user, or an entry that gives anyone but the user, SYSTEM or the Administrators
// a right or that came down from a parent. Empty when it is. Wine keeps of a DACL only what Unix
// modes hold (and adds SYSTEM), so this asks what Wine and Windows both show.
std::vector<std::string> owner_only_problems(const std::filesystem::path& path, BYTE flags);

bool running_on_wine();

}  // namespace kiv::testing
