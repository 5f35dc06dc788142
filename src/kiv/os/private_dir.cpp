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

// A link others could have planted: another user's (root's excepted) in a directory that others
// may write to, such as a shared sticky /tmp/pub. Following it would make private, and fill,
// whatever directory of ours it names.
void refuse_planted_link(const std::filesystem::path& link, const os::PathFacts& facts,
                         const std::string& target) {
  if (facts.owned_by_user_or_root) return;
  const std::filesystem::path parent = link.parent_path().empty() ? "." : link.parent_path();
  if (!os::inspect_path(parent, /*follow_link=*/true).writable_by_others) return;
  throw refused(fmt::format(
      "{} is a symbolic link to {} that another user ({}) made in {}, which others may write "
      "to; kiv will not follow it: remove it or set QEL_HOME to a directory of your own",
      path_text(link), target, facts.owner_text, path_text(parent)));
}

// The target of the link at `dir` (`link`: what it is, not followed); a planted one is refused.
std::string followed_link(const std::filesystem::path& dir, const os::PathFacts& link) {
  std::error_code ec;
  std::string target = path_text(std::filesystem::read_symlink(dir, ec));
  if (ec) target = "a target kiv cannot read";
  refuse_planted_link(dir, link, target);
  return target;
}

}  // namespace

bool ensure_private_dir(const std::filesystem::path& dir, AtLink links, bool create) {
  try {
    os::PathFacts facts = os::inspect_path(dir, /*follow_link=*/false);
    std::optional<std::string> target;
    if (links == AtLink::kFollow && facts.is_link) {
      target = followed_link(dir, facts);
      facts = os::inspect_path(dir, /*follow_link=*/true);
    }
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
          "{} belongs to another user ({}); remove it or set QEL_HOME to a directory of your own",
          shown(dir, target), facts.owner_text));
    }
    if (facts.shared_by_all) {
      // Sticky and open to all: a shared place such as /tmp, never to be closed to the others.
      throw refused(fmt::format(
          "{} is a directory shared by every user (mode {}); set QEL_HOME to a directory of "
          "your own",
          shown(dir, target), facts.mode_text));
    }
    if (facts.open_to_others) {
      os::restrict_to_owner(dir);
      note_made_private(shown(dir, target), facts.mode_text);
    }
    return true;
  } catch (const std::system_error& e) {
    throw failure(e.what());
  }
}

}  // namespace kiv
