// kiv: messages between AI agents, delivered through the host assistant's hooks.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>

#include "kiv/commands/commands.h"
#include "kiv/commands/common.h"
#include "kiv/error.h"
#include "kiv/os/os.h"
#include "kiv/retention.h"
#include "kiv/visible.h"

namespace {

using namespace kiv::commands;

int report(const std::string& message, kiv::ExitCode code) {
  fmt::print(stderr, "kiv: {}\n", kiv::escape_controls(message));
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::os::ignore_broken_pipe();
  // The host runs a hook, as exactly `kiv <hook>`, after every tool use: building the whole
  // command line costs more than a check that finds nothing, so those three skip it. The hooks
  // catch every failure themselves.
  if (argc == 2) {
    const std::string_view name = argv[1];
    if (name == "hook-check") return run_hook_check();
    if (name == "hook-idle") return run_hook_idle();
    if (name == "hook-start") return run_hook_start();
  }
  CLI::App app{"kiv: messages between AI agents, handed over through the host's hooks", "kiv"};
  app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION);
  app.require_subcommand(1);
  std::function<int()> command;

  RegisterArgs register_args;
  auto* reg = app.add_subcommand("register", "Make or refresh an agent's perch for a session");
  reg->add_option("agent", register_args.agent, "Agent name")->required();
  reg->add_option("--session", register_args.session, "Session id (default: KIV_SESSION_ID)");
  reg->callback([&] { command = [&] { return run_register(register_args); }; });

  DeliverArgs deliver_args;
  auto* deliver = app.add_subcommand("deliver", "Queue the message on standard input for an agent");
  deliver->add_option("to", deliver_args.to, "Recipient agent")->required();
  deliver->add_option("from", deliver_args.from, "Sender agent")->required();
  deliver
      ->add_option("--ttl", deliver_args.ttl_seconds,
                   "Seconds until the message expires (0: never)")
      ->check(CLI::NonNegativeNumber);
  deliver->callback([&] { command = [&] { return run_deliver(deliver_args); }; });

  const auto add_hook = [&](const char* name, const char* help, int (*run)()) {
    auto* hook = app.add_subcommand(name, help);
    hook->allow_extras();  // the host's command line is not ours to refuse
    hook->callback([&command, run] { command = run; });
  };
  add_hook("hook-check", "PostToolUse/UserPromptSubmit hook: hand over waiting messages",
           run_hook_check);
  add_hook("hook-idle", "Stop hook: mark the agent idle", run_hook_idle);
  add_hook("hook-start", "SessionStart hook: register KIV_AGENT and greet it", run_hook_start);

  ListArgs list_args;
  auto* list = app.add_subcommand("list", "Show every registered agent");
  list->add_flag("--json", list_args.json, "One JSON object per line");
  list->callback([&] { command = [&] { return run_list(list_args); }; });

  PollArgs poll_args;
  auto* poll =
      app.add_subcommand("poll", "Hand over an agent's messages as plain text (exit 3: none)");
  poll->add_option("agent", poll_args.agent, "Agent name")->required();
  poll->add_option("--wait", poll_args.wait_seconds, "Wait up to this many seconds for a message")
      ->check(CLI::NonNegativeNumber);
  poll->callback([&] { command = [&] { return run_poll(poll_args); }; });

  ShowArgs show_args;
  auto* show = app.add_subcommand(
      "show", "Print one message whole by id, e.g. one shown cut (kept KIV_RETENTION_DAYS, " +
                  std::to_string(kiv::kDefaultRetentionDays) + ", days after hand-over)");
  show->footer(
      "A hand-over stays under 256 KiB; a message too big for it is shown cut, with a cut=\"N "
      "bytes left out; the whole message: kiv show AGENT ID\" attribute. Handed-over and expired "
      "messages are removed from the spool KIV_RETENTION_DAYS (a whole number, 0 to 36500; "
      "default 7) days later, their text overwritten.");
  show->add_option("agent", show_args.agent, "Agent name")->required();
  show->add_option("id", show_args.id, "Message id, as the cut marker names it")->required();
  show->callback([&] { command = [&] { return run_show(show_args); }; });

  InstallHooksArgs install_args;
  auto* install = app.add_subcommand("install-hooks", "Add kiv's hooks to the host's settings");
  install->add_option("--settings", install_args.settings,
                      "Settings file (default: <home>/.claude/settings.json)");
  install->add_flag("--dry-run", install_args.dry_run, "Print the merged settings instead");
  install->callback([&] { command = [&] { return run_install_hooks(install_args); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return report(fmt::format("{} (see kiv --help)", e.what()), kiv::ExitCode::kRefused);
  }
  const int code = [&] {
    try {
      return command();
    } catch (const kiv::Error& e) {
      return report(e.what(), e.code());
    } catch (const std::exception& e) {
      return report(e.what(), kiv::ExitCode::kFailure);
    }
  }();
  print_notices();
  return code;
}
