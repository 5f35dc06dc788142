#include "kiv/os/private_dir.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/base/notices.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {

namespace {

// "<dir>", or "<dir> (a link to <target>)": what a notice or refusal names is where kiv acts.
std::string shown(const std::filesystem::path& dir, const std::optional<std::string>& target) {
  return target ? fmt::format("{} (a link to {})", path_text(dir), *target) : path_text(dir);
}

// A link others could have planted: another user's (root's excepted) in a directory that group
// or others may write to, such as a shared sticky /tmp/pub. Following it would make private,
// and fill, whatever directory of ours it names.
void refuse_planted_link(const std::filesystem::path& link, const os::PathFacts& facts,
                         const std::string& target) {
  if (facts.owned_by_user || facts.owner == 0) return;
  const std::filesystem::path parent = link.parent_path();
  const os::PathFacts above = os::inspect_path(parent.empty() ? "." : parent, true);
  if ((above.mode & 022) == 0) return;
  throw refused(fmt::format(
      "{} is a symbolic link to {} that another user (uid {}) made in {}, which others may "
      "write to; kiv will not follow it: remove it or set QEL_HOME to a directory of your own",
      path_text(link), target, facts.owner, path_text(parent)));
}

}  // namespace

bool ensure_private_dir(const std::filesystem::path& dir, AtLink links, bool create) {
  try {
    std::optional<std::string> target;
    if (links == AtLink::kFollow) {
      const os::PathFacts link = os::inspect_path(dir, false);
      if (link.is_link) {
        std::error_code ec;
        target = path_text(std::filesystem::read_symlink(dir, ec));
        refuse_planted_link(dir, link, *target);
      }
    }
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
                                shown(dir, target)));
    }
    if (!facts.owned_by_user) {
      throw refused(fmt::format(
          "{} belongs to another user (uid {}); remove it or set QEL_HOME to a directory of your "
          "own",
          shown(dir, target), facts.owner));
    }
    if ((facts.mode & 01002) == 01002) {
      // Sticky and open to all: a shared place such as /tmp, never to be closed to the others.
      throw refused(fmt::format(
          "{} is a directory shared by every user (mode {:04o}); set QEL_HOME to a directory of "
          "your own",
          shown(dir, target), facts.mode));
    }
    if (facts.open_to_others) {
      os::restrict_to_owner(dir);
      note_made_private(target ? shown(dir, target) : path_text(dir), facts.mode);
    }
    return true;
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
}

}  // namespace kiv
