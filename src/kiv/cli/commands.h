#pragma once
// One function per subcommand. Each returns the exit code; failures are thrown as kiv::Error,
// except by the hooks, which never fail the host's turn: they print one diagnostic and return 0.
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/delivery/host.h"

namespace kiv::commands {

struct RegisterArgs {
  std::string agent;
  std::optional<std::string> session;
};
int run_register(const RegisterArgs& args);

struct DeliverArgs {
  std::string to;
  std::string from;
  std::int64_t ttl_seconds = 0;
};
int run_deliver(const DeliverArgs& args);

// `host`: the assistant whose hook runs (the installed command's --host).
int run_hook_check(Host host = kDefaultHost);
int run_hook_idle(Host host = kDefaultHost);
int run_hook_start(Host host = kDefaultHost);

struct ListArgs {
  bool json = false;
};
int run_list(const ListArgs& args);

struct PollArgs {
  std::string agent;
  double wait_seconds = 0;
};
int run_poll(const PollArgs& args);

struct ShowArgs {
  std::string agent;
  std::string id;
};
int run_show(const ShowArgs& args);

struct InstallHooksArgs {
  std::optional<std::string> settings;
  bool dry_run = false;
};
int run_install_hooks(const InstallHooksArgs& args);

struct UninstallHooksArgs {
  std::optional<std::string> settings;
  bool dry_run = false;
};
int run_uninstall_hooks(const UninstallHooksArgs& args);

struct UnregisterArgs {
  std::string agent;
  bool force = false;  // even while messages wait, or the spool cannot be read
};
int run_unregister(const UnregisterArgs& args);

inline constexpr double kDefaultPruneHours = 24;
struct PruneArgs {
  bool dry_run = false;
  double older_than_hours = kDefaultPruneHours;  // untouched for at least this long
};
int run_prune(const PruneArgs& args);

struct ResetSpoolArgs {
  std::string agent;
  bool force = false;  // set aside a spool that reads fine, too
};
int run_reset_spool(const ResetSpoolArgs& args);

}  // namespace kiv::commands
