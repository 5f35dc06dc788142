// kiv reset-spool: the way out of a spool that cannot be read. The file is set aside under a
// new name, kept for whoever wants to look into it, and a fresh spool takes new messages. With
// --force a sound spool is copied aside and emptied in place.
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
  std::optional<SpoolContents> contents;
  fs::path aside;
  {
    // Opened for writing: a journal a killed writer left is rolled back, not taken for damage.
    std::optional<Spool> old = Spool::open_existing(spool);
    contents = old->lock_and_read(now);
    if (contents && !args.force) {
      throw refused(fmt::format(
          "the spool of {} reads fine ({} waiting); nothing reset (--force sets it aside all "
          "the same)",
          perch.agent(), contents->waiting));
    }
    // A file that SQLite connections may hold open is never renamed: one that kept it would
    // roll a stranger's journal into it. Copied under the exclusive lock instead, so what was
    // counted is what goes aside.
    if (contents) {
      aside = aside_name(spool, now);
      old->copy_aside_and_empty(aside);
    }
  }
  if (!contents) {
    aside = aside_name(spool, now);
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
    // The ids of a damaged spool are unknown: the clock's seconds lie above any it gave out.
    Spool::open_or_create(spool).continue_ids_after(now);
  }
  const std::string held = contents ? fmt::format("with {} waiting message{}", contents->waiting,
                                                  contents->waiting == 1 ? "" : "s")
                                    : std::string("unread (it is damaged)");
  fmt::print("set the spool of {} aside as {}, {}; a fresh spool takes new messages\n",
             perch.agent(), path_text(aside), held);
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
