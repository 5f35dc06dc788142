// kiv prune: takes away the agents whose session has ended and left nothing waiting.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/cli/option_values.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/sessions/registration.h"
#include "kiv/sessions/session_cache.h"
#include "kiv/sessions/session_lookup.h"
#include "kiv/store/leftovers.h"
#include "kiv/store/perch.h"
#include "kiv/store/perch_removal.h"
#include "kiv/store/waiting.h"

namespace kiv::commands {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultPruneHours = 24;
struct PruneArgs {
  bool dry_run = false;
  double older_than_hours = kDefaultPruneHours;  // untouched for at least this long
};

// The last time anything of the agent's was touched: registration, a hook (markers come and go
// in the perch), a delivery.
fs::file_time_type last_activity(const Perch& perch) {
  fs::file_time_type latest = fs::file_time_type::min();
  for (const fs::path& path :
       {perch.dir(), perch.info_file(), perch.ready_file(), perch.spool_file(), perch.inbox(),
        perch.idle_marker(), perch.pending_marker()}) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (!ec && time > latest) latest = time;
  }
  return latest;
}

struct Candidate {
  Perch perch;
  std::string session_id;
  double idle_hours;
};

enum class Verdict { kRemove, kKeep, kUnreadable };

// Whether the agent may go: registered, its session ended, untouched long enough, nothing
// waiting. Fills `candidate` when it may.
Verdict judge(const Kivery& kivery, const std::string& name, const PruneArgs& args,
              std::int64_t now, Diagnostics& diagnostics, std::optional<Candidate>& candidate) {
  candidate.reset();
  std::optional<Agent> agent;
  try {
    agent = kivery.registered_agent(name);
  } catch (const Error& e) {
    diagnostics.warn(fmt::format("kept {}: {}", name, e.what()));
    return Verdict::kUnreadable;
  }
  if (!agent) return Verdict::kKeep;  // not registered (yet): not ours to judge
  const Perch& perch = agent->perch;
  if (owner_alive(agent->info)) return Verdict::kKeep;
  const double idle_hours = std::chrono::duration<double, std::ratio<3600>>(
                                fs::file_time_type::clock::now() - last_activity(perch))
                                .count();
  if (idle_hours < args.older_than_hours) return Verdict::kKeep;
  try {
    if (count_waiting(perch, now) > 0) return Verdict::kKeep;
  } catch (const Error& e) {
    diagnostics.warn(fmt::format("kept {}: {}", name, e.what()));
    return Verdict::kUnreadable;
  }
  candidate = Candidate{perch, agent->info.session_id, idle_hours};
  return Verdict::kRemove;
}

int run_prune(const PruneArgs& args, Diagnostics& diagnostics) {
  const Kivery kivery = Kivery::locate();
  const std::int64_t now = unix_now();
  bool complete = true;
  std::vector<Candidate> candidates;
  for (const auto& name : kivery.agents()) {
    std::optional<Candidate> candidate;
    if (judge(kivery, name, args, now, diagnostics, candidate) == Verdict::kUnreadable) {
      complete = false;
    }
    if (candidate) candidates.push_back(*std::move(candidate));
  }
  // Once for the whole run: a sweep walks every perch, so one per removal made a large prune
  // quadratic.
  if (!args.dry_run && !candidates.empty()) sweep_leftovers(kivery);
  std::size_t removed = 0;
  std::set<std::string> gone;
  for (const auto& c : candidates) {
    const std::string about =
        fmt::format("{} (session {}, untouched for {:.0f} hours, its session has ended)",
                    c.perch.agent(), escape_controls(c.session_id), c.idle_hours);
    if (args.dry_run) {
      fmt::print("would remove {}\n", about);
      continue;
    }
    try {
      // Judged again under the registration lock: the agent may have registered again since
      // the scan, and no registration can start between this judgement and the removal.
      const os::FileLock lock = lock_registrations(kivery, lock_wait_of(Waiter::kCommand));
      std::optional<Candidate> still;
      if (judge(kivery, c.perch.agent(), args, now, diagnostics, still) != Verdict::kRemove) {
        fmt::print("kept {}: it changed since the scan\n", c.perch.agent());
        continue;
      }
      if (remove_perch(kivery, c.perch, /*force=*/false, now).removed) {
        fmt::print("removed {}\n", about);
        gone.insert(c.perch.agent());
        ++removed;
      } else {
        fmt::print("kept {}: a message arrived\n", c.perch.agent());
      }
    } catch (const Error& e) {
      diagnostics.warn(fmt::format("kept {}: {}", c.perch.agent(), e.what()));
      complete = false;
    }
  }
  if (!gone.empty()) {
    // Once for all of them: a cache rewrite per agent made a large prune quadratic.
    const os::FileLock lock = lock_registrations(kivery, lock_wait_of(Waiter::kCommand));
    forget_agents_sessions(kivery, gone);
    note_perches_changed(kivery);
  }
  if (candidates.empty()) {
    fmt::print("nothing to prune (agents whose session ended over {} hours ago, nothing waiting)\n",
               args.older_than_hours);
  } else if (!args.dry_run) {
    fmt::print("removed {} agent{}\n", removed, removed == 1 ? "" : "s");
  }
  return complete ? 0 : static_cast<int>(ExitCode::kFailure);
}

}  // namespace

Command prune_command() {
  Command command{
      "prune", "Remove agents whose session has ended and that have nothing waiting",
      "An agent goes when the process that registered it no longer runs, nothing waits for it,\n"
      "and nothing in its perch changed (registration, hooks, deliveries) for --older-than "
      "hours.\n"};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<PruneArgs>();
    auto older_than_text = std::make_shared<std::string>(fmt::format("{}", kDefaultPruneHours));
    app.add_flag("--dry-run", args->dry_run, "Only print what would be removed");
    app.add_option("--older-than", *older_than_text,
                   fmt::format("Hours the agent's perch must have been untouched (default {})",
                               kDefaultPruneHours))
        ->type_name("HOURS");
    return [args, older_than_text](Diagnostics& diagnostics) {
      args->older_than_hours = parse_older_than_hours(*older_than_text);
      return run_prune(*args, diagnostics);
    };
  };
  return command;
}

}  // namespace kiv::commands
