#pragma once
// One function per subcommand. Each returns the exit code; failures are thrown as kiv::Error,
// except by the hooks, which never fail the host's turn: they print one diagnostic and return 0.
#include <cstdint>
#include <optional>
#include <string>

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

int run_hook_check();
int run_hook_idle();
int run_hook_start();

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

}  // namespace kiv::commands
