#include "kiv/os/private_dir.h"

#include <fmt/format.h>

#include <system_error>

#include "kiv/base/error.h"
#include "kiv/base/notices.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {

bool ensure_private_dir(const std::filesystem::path& dir, AtLink links, bool create) {
  try {
    os::PathFacts facts = os::inspect_path(dir, links == AtLink::kFollow);
    if (!facts.exists) {
      if (!create) return false;
      if (os::create_private_dir(dir)) return true;
      // Someone made it first: look at what they made.
      facts = os::inspect_path(dir, links == AtLink::kFollow);
    }
    if (facts.is_link) {
      throw refused(fmt::format(
          "{} is a symbolic link, and kiv never follows a link at its own directories; replace "
          "it with a directory",
          path_text(dir)));
    }
    if (!facts.is_directory) {
      throw refused(fmt::format("{} is not a directory; remove it or set QEL_HOME elsewhere",
                                path_text(dir)));
    }
    if (!facts.owned_by_user) {
      throw refused(fmt::format(
          "{} belongs to another user ({}); remove it or set QEL_HOME to a directory of your own",
          path_text(dir), facts.owner_text));
    }
    if (facts.shared_by_all) {
      // Sticky and open to all: a shared place such as /tmp, never to be closed to the others.
      throw refused(fmt::format(
          "{} is a directory shared by every user (mode {}); set QEL_HOME to a directory of "
          "your own",
          path_text(dir), facts.mode_text));
    }
    if (facts.open_to_others) {
      os::restrict_to_owner(dir);
      note_made_private(path_text(dir), facts.mode_text);
    }
    return true;
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
}

}  // namespace kiv
