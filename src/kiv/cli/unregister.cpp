// kiv unregister: takes an agent away, perch and session cache entry.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/cli/command.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/sessions/registration.h"
#include "kiv/store/leftovers.h"
#include "kiv/store/perch.h"
#include "kiv/store/perch_removal.h"

namespace kiv::commands {
namespace {

struct UnregisterArgs {
  std::string agent;
  bool force = false;  // even while messages wait, or the spool cannot be read
};

int run_unregister(const UnregisterArgs& args) {
  const Kivery kivery = Kivery::locate();
  const std::string name = checked_name(args.agent, "agent");
  const auto found = kivery.existing_perch(name);
  if (!found) throw no_agent_named(name);
  const Perch& perch = *found;
  // Registrations wait meanwhile: one that wrote into the perch being removed would be lost
  // although it said it was made.
  const os::FileLock lock = lock_registrations(kivery, lock_wait_of(Waiter::kCommand));
  sweep_leftovers(kivery);
  PerchRemoval removal;
  try {
    removal = remove_agent(kivery, perch, args.force, unix_now());
  } catch (const Error& e) {
    if (args.force) throw;
    throw Error(e.code(), fmt::format("{}; nothing removed (--force removes {} all the same)",
                                      e.what(), perch.agent()));
  }
  if (!removal.removed) {
    throw refused(fmt::format(
        "{} message{} wait{} for {}; take them with `kiv poll {}`, or pass --force to drop them",
        removal.waiting, removal.waiting == 1 ? "" : "s", removal.waiting == 1 ? "s" : "",
        perch.agent(), perch.agent()));
  }
  fmt::print("unregistered {}\n", perch.agent());
  return 0;
}

}  // namespace

Command unregister_command() {
  Command command{"unregister", "Remove an agent: its perch and its session cache entry", ""};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<UnregisterArgs>();
    app.add_option("agent", args->agent, "Agent name")->required();
    app.add_flag("--force", args->force,
                 "Remove it even while messages wait (they are lost) or its spool is unreadable");
    return [args](Diagnostics&) { return run_unregister(*args); };
  };
  return command;
}

}  // namespace kiv::commands
