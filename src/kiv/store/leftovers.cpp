/*
 * Clears away what ended kiv processes left on disk. sweep_leftovers walks the kivery directory
 * for unfinished removals and temp files, then visits each agent's perch and inbox for temp files
 * alone. An entry goes only if the pid in its name has ended and ours() confirms its owner and
 * type; errors along the way end a walk or skip an entry.
 */
#include "kiv/store/leftovers.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRemoving = ".removing-";
constexpr std::string_view kTemp = ".tmp-";

// The process id that starts `text`, up to the next '-' or the end.
std::optional<os::Pid> leading_pid(std::string_view text) {
  os::Pid pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Accepts "42" and "42-7" but not "42x" or an empty text, so a name that merely resembles the
  // pattern yields no pid and is kept.
  if (ec != std::errc() || end == text.data() || (end != text.data() + text.size() && *end != '-'))
    return std::nullopt;
  return pid;
}

bool ended(std::optional<os::Pid> pid) { return pid && !os::pid_alive(*pid); }

// Only what is kiv's own user's and no link: another user's file is not ours to take away.
bool ours(const fs::path& path, bool directory) {
  try {
    const os::PathFacts facts = os::inspect_path(path, /*follow_link=*/false);
    return facts.exists && !facts.is_link && facts.owned_by_user &&
           (directory ? facts.is_directory : facts.is_regular);
  } catch (const std::system_error&) {
    return false;
  }
}

// A temp file name of write_file_atomic (".<name>.tmp-<pid>-<n>") whose writer has ended.
bool is_dead_temp_file(const std::string& name) {
  if (name.empty() || name[0] != '.') return false;
  const std::size_t tag = name.rfind(kTemp);
  return tag != std::string::npos &&
         ended(leading_pid(std::string_view(name).substr(tag + kTemp.size())));
}

void sweep_temp_files(const fs::path& dir) {
  std::error_code ec;
  // If the directory cannot be opened, the iterator equals end and the loop does not run; a failed
  // increment stops it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (is_dead_temp_file(name) && ours(it->path(), false)) try_remove(it->path());
  }
}

}  // namespace

void sweep_leftovers(const Kivery& kivery) {
  std::error_code ec;
  for (fs::directory_iterator it(kivery.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (name.rfind(kRemoving, 0) == 0) {
      // The pid follows the last dash, since the part before it may hold dashes too:
      // ".removing-a-b-42" gives 42. In ".removing-42" the last dash belongs to the prefix, so the
      // name is left alone.
      const std::size_t dash = name.rfind('-');
      if (dash > kRemoving.size() && ended(leading_pid(std::string_view(name).substr(dash + 1))) &&
          ours(it->path(), true)) {
        try_remove_tree(it->path());
      }
    } else if (is_dead_temp_file(name) && ours(it->path(), false)) {
      try_remove(it->path());
    }
  }
  for (const auto& agent : kivery.agents()) {
    const Perch perch = kivery.perch(agent);
    if (!ours(perch.dir(), true)) continue;
    sweep_temp_files(perch.dir());
    if (ours(perch.inbox(), true)) sweep_temp_files(perch.inbox());
  }
}

}  // namespace kiv
