// kiv reset-spool: the way out of a spool that cannot be read. The file is set aside under a
// new name, kept for whoever wants to look into it, and a fresh spool takes new messages.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <memory>
#include <system_error>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/cli/command.h"
#include "kiv/os/files.h"
#include "kiv/store/perch.h"
#include "kiv/store/spool.h"

namespace kiv::commands {
namespace {

namespace fs = std::filesystem;

struct ResetSpoolArgs {
  std::string agent;
  bool force = false;  // set aside a spool that reads fine, too
};

// spool.db.broken-20260101T120000Z, or with -2, -3... when that name is taken.
fs::path aside_name(const fs::path& spool, std::int64_t now) {
  const std::string stamp =
      fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(static_cast<std::time_t>(now)));
  for (int n = 1;; ++n) {
    fs::path aside = spool;
    aside += n == 1 ? fmt::format(".broken-{}", stamp) : fmt::format(".broken-{}-{}", stamp, n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(aside, ec))) return aside;
  }
}

int run_reset_spool(const ResetSpoolArgs& args) {
  const Perch perch = Kivery::locate().open_agent(checked_name(args.agent, "agent")).perch;
  const fs::path spool = perch.spool_file();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(spool, ec))) {
    fmt::print("{} has no spool; nothing to reset\n", perch.agent());
    return 0;
  }
  const std::int64_t now = unix_now();
  if (!args.force) {
    std::optional<std::int64_t> waiting;
    try {
      waiting = Spool::open_read_only(spool)->count_pending(now);
    } catch (const Error&) {
      // unreadable: what this command is for
    }
    if (waiting) {
      throw refused(fmt::format(
          "the spool of {} reads fine ({} waiting); nothing reset (--force sets it aside all "
          "the same)",
          perch.agent(), *waiting));
    }
  }
  const fs::path aside = aside_name(spool, now);
  // SQLite's companions go with the file they belong to, so the set-aside copy stays whole.
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    fs::path from = spool;
    from += companion;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::path to = aside;
    to += companion;
    rename_path(from, to);
  }
  rename_path(spool, aside);
  Spool::open_or_create(spool).count_pending(now);
  fmt::print("set the spool of {} aside as {}; a fresh spool takes new messages\n", perch.agent(),
             path_text(aside));
  return 0;
}

}  // namespace

Command reset_spool_command() {
  Command command{
      "reset-spool",
      "Set a damaged spool aside (kept, renamed spool.db.broken-TIME) and start a fresh one", ""};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<ResetSpoolArgs>();
    app.add_option("agent", args->agent, "Agent name")->required();
    app.add_flag("--force", args->force, "Set it aside even when it reads fine");
    return [args](Diagnostics&) { return run_reset_spool(*args); };
  };
  return command;
}

}  // namespace kiv::commands
