// kiv: messages between AI agents, delivered through the host assistant's hooks.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>

#include "kiv/base/error.h"
#include "kiv/base/visible.h"
#include "kiv/cli/commands.h"
#include "kiv/cli/common.h"
#include "kiv/cli/option_values.h"
#include "kiv/os/os.h"
#include "kiv/store/retention.h"

namespace {

using namespace kiv::commands;

int report(const std::string& message, kiv::ExitCode code) {
  fmt::print(stderr, "kiv: {}\n", kiv::escape_controls(message));
  return static_cast<int>(code);
}

constexpr const char* kFooter = R"(Environment:
  QEL_HOME        kiv's data home (default ~/.qel); each agent has a perch in $QEL_HOME/kivery
  KIV_AGENT       the agent that hook-start registers for a new session (unset: none)
  KIV_SESSION_ID  the host's session id, used when a hook's payload has none, and by register
  HOME            the user's home (USERPROFILE on Windows), holding .claude/settings.json

The hooks (hook-check, hook-idle, hook-start) are run by the host: each reads the host's
JSON payload (session_id, hook_event_name) on standard input, finds the agent registered for
that session, and always exits 0, with at most one line on standard error.

Exit status: 0 done, 1 refused (bad input, unknown agent), 2 failed (a file or the spool),
3 poll handed over nothing. Start with: kiv install-hooks, then see kiv <command> --help.
)";

constexpr const char* kListFooter =
    R"(STATE    busy: the agent is at work (a prompt or tool use since it last stopped);
         idle: its turn has ended (the host's Stop hook ran), it sees messages on its next turn
PENDING  messages waiting for it, in its spool and inbox; ? when its spool cannot be read (the
         exit status is then 2, and kiv reset-spool NAME sets a damaged spool aside)
ALIVE    yes while the process that registered it (the host session) runs; no: its session has
         ended, messages wait until it registers again, and kiv prune may remove it
)";

// The first word that is no option, when it names no command: the one thing worth saying.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  if (first.starts_with('-')) return std::nullopt;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == first) return std::nullopt;
  }
  return shown_argument(first);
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
  app.footer(kFooter);
  std::function<int()> command;

  RegisterArgs register_args;
  auto* reg = app.add_subcommand(
      "register",
      "Make or refresh an agent's perch for a host session (hook-start does this "
      "for KIV_AGENT)");
  reg->add_option("agent", register_args.agent, "Agent name: 1 to 64 of A-Z a-z 0-9 . _ -")
      ->required();
  reg->add_option("--session", register_args.session, "Session id (default: KIV_SESSION_ID)");
  reg->allow_extras();  // to say what went wrong with words after "--"
  reg->callback([&] {
    command = [&] {
      const auto extra = reg->remaining();
      if (std::any_of(extra.begin(), extra.end(), [](const auto& word) { return word != "--"; })) {
        throw kiv::refused(fmt::format(
            "register takes one agent name, and every word after \"--\" is a name: give options "
            "first, as in kiv register --session ID -- {}",
            register_args.agent));
      }
      return run_register(register_args);
    };
  });

  DeliverArgs deliver_args;
  std::string ttl_text = "0";
  auto* deliver = app.add_subcommand(
      "deliver", "Queue the message on standard input (at most 1 MiB) for a registered agent");
  deliver->add_option("to", deliver_args.to, "Recipient: an agent that is registered")->required();
  deliver->add_option("from", deliver_args.from, "Sender: your agent name, for replies")
      ->required();
  deliver
      ->add_option("--ttl", ttl_text,
                   "Whole seconds until the message expires unread (0, the default: never)")
      ->type_name("SECONDS");
  deliver->footer(
      "The recipient must be registered (kiv register, or hook-start with KIV_AGENT). It gets "
      "the\nmessage on its next hook-check or poll; when its session is not running, deliver "
      "says so\non standard error and the message waits.\n");
  deliver->callback([&] {
    command = [&] {
      deliver_args.ttl_seconds = parse_ttl_seconds(ttl_text);
      return run_deliver(deliver_args);
    };
  });

  const auto add_hook = [&](const char* name, const char* help, int (*run)()) {
    auto* hook = app.add_subcommand(name, help);
    hook->allow_extras();  // the host's command line is not ours to refuse
    hook->footer(
        "Run by the host, not by hand: reads the host's JSON payload on standard input (its "
        "session_id,\nelse KIV_SESSION_ID), always exits 0.\n");
    hook->callback([&command, run] { command = run; });
  };
  add_hook("hook-check", "PostToolUse/UserPromptSubmit hook: hand over waiting messages",
           run_hook_check);
  add_hook("hook-idle", "Stop hook: mark the agent idle", run_hook_idle);
  add_hook("hook-start", "SessionStart hook: register KIV_AGENT and greet it", run_hook_start);

  ListArgs list_args;
  auto* list = app.add_subcommand("list", "Show every registered agent");
  list->add_flag("--json", list_args.json,
                 "One JSON object per line: name, session_id, state, pending (null when unknown, "
                 "with error), alive");
  list->footer(kListFooter);
  list->callback([&] { command = [&] { return run_list(list_args); }; });

  PollArgs poll_args;
  std::string wait_text = "0";
  auto* poll =
      app.add_subcommand("poll", "Hand over an agent's messages as plain text (exit 3: none)");
  poll->add_option("agent", poll_args.agent, "Agent name (registered)")->required();
  poll->add_option("--wait", wait_text,
                   "Wait up to this many seconds (0 to a week, fractions allowed) for a message")
      ->type_name("SECONDS");
  poll->callback([&] {
    command = [&] {
      poll_args.wait_seconds = parse_wait_seconds(wait_text);
      return run_poll(poll_args);
    };
  });

  UnregisterArgs unregister_args;
  auto* unregister =
      app.add_subcommand("unregister", "Remove an agent: its perch and its session cache entry");
  unregister->add_option("agent", unregister_args.agent, "Agent name")->required();
  unregister->add_flag("--force", unregister_args.force,
                       "Remove it even while messages wait (they are lost) or its spool is "
                       "unreadable");
  unregister->callback([&] { command = [&] { return run_unregister(unregister_args); }; });

  PruneArgs prune_args;
  std::string older_than_text = fmt::format("{}", kiv::commands::kDefaultPruneHours);
  auto* prune = app.add_subcommand(
      "prune", "Remove agents whose session has ended and that have nothing waiting");
  prune->add_flag("--dry-run", prune_args.dry_run, "Only print what would be removed");
  prune
      ->add_option("--older-than", older_than_text,
                   fmt::format("Hours the agent's perch must have been untouched (default {})",
                               kiv::commands::kDefaultPruneHours))
      ->type_name("HOURS");
  prune->footer(
      "An agent goes when the process that registered it no longer runs, nothing waits for it,"
      "\nand nothing in its perch changed (registration, hooks, deliveries) for --older-than "
      "hours.\n");
  prune->callback([&] {
    command = [&] {
      prune_args.older_than_hours = parse_older_than_hours(older_than_text);
      return run_prune(prune_args);
    };
  });

  ResetSpoolArgs reset_args;
  auto* reset =
      app.add_subcommand("reset-spool",
                         "Set a damaged spool aside (kept, renamed spool.db.broken-TIME) and start "
                         "a fresh one");
  reset->add_option("agent", reset_args.agent, "Agent name")->required();
  reset->add_flag("--force", reset_args.force, "Set it aside even when it reads fine");
  reset->callback([&] { command = [&] { return run_reset_spool(reset_args); }; });

  ShowArgs show_args;
  auto* show = app.add_subcommand(
      "show", "Print one message whole by id, e.g. one shown cut (kept KIV_RETENTION_DAYS, " +
                  std::to_string(kiv::kDefaultRetentionDays) + ", days after hand-over)");
  show->footer(
      "A hook's hand-over stays within what the host keeps of a hook's context (10,000 UTF-16 "
      "units), poll's under 256 KiB; a message too big for one is shown cut, with a cut=\"N of W "
      "bytes left out; the whole message: kiv show AGENT ID\" attribute. Handed-over and expired "
      "messages are removed from the spool KIV_RETENTION_DAYS (a whole number, 0 to 36500; "
      "default 7) days later, their text overwritten.");
  show->add_option("agent", show_args.agent, "Agent name")->required();
  show->add_option("id", show_args.id, "Message id, as the cut marker names it")->required();
  show->callback([&] { command = [&] { return run_show(show_args); }; });

  InstallHooksArgs install_args;
  auto* install = app.add_subcommand(
      "install-hooks", "Add kiv's hooks to the host's settings, or point them at this kiv");
  install->add_option("--settings", install_args.settings,
                      "Settings file (default: <home>/.claude/settings.json)");
  install->add_flag("--dry-run", install_args.dry_run, "Print the merged settings instead");
  install->footer(
      "Only kiv's own entries change; a symbolic link is written through, the file keeps its "
      "mode,\nand the first backup (settings.json.bak) is never overwritten.\n");
  install->callback([&] { command = [&] { return run_install_hooks(install_args); }; });

  UninstallHooksArgs uninstall_args;
  auto* uninstall =
      app.add_subcommand("uninstall-hooks", "Remove kiv's hooks from the host's settings");
  uninstall->add_option("--settings", uninstall_args.settings,
                        "Settings file (default: <home>/.claude/settings.json)");
  uninstall->add_flag("--dry-run", uninstall_args.dry_run, "Print the settings without them");
  uninstall->callback([&] { command = [&] { return run_uninstall_hooks(uninstall_args); }; });

  if (const auto unknown = unknown_command(app, argc, argv)) {
    return report(fmt::format("unknown command '{}' (see kiv --help)", *unknown),
                  kiv::ExitCode::kRefused);
  }
  if (argc < 2) {
    return report("no command given (see kiv --help)", kiv::ExitCode::kRefused);
  }
  app.require_subcommand(1);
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
