// kiv: messages between AI agents, delivered through the host assistant's hooks.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/diagnostics.h"
#include "kiv/base/error.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/cli/hook_check.h"
#include "kiv/cli/option_values.h"
#include "kiv/os/os.h"

namespace {

using namespace kiv::commands;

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

// The first word that is no option, when it names no command: the one thing worth saying.
std::optional<std::string> unknown_command(const std::vector<Command>& table, int argc,
                                           char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  if (first.starts_with('-')) return std::nullopt;
  for (const Command& command : table) {
    if (command.name == first) return std::nullopt;
  }
  return kiv::escape_controls(first, kiv::Escape::kBytes, kShownArgumentBytes);
}

// The host a hook runs in; a name this kiv does not know must not fail the host's turn, so it
// runs as the first host's.
kiv::Host hook_host(std::string_view name) {
  return kiv::host_named(name).value_or(kiv::kDefaultHost);
}

// Ends a hook's (or a plain deliver's) process at once: nothing is left to do, and the static
// objects' destructors (CLI11's validators, copied into every file that declares options) are a
// good part of an idle check. Sanitizer builds end normally, for their checks at exit.
[[noreturn]] void end_at_once(int code) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(code);
#else
  std::_Exit(code);
#endif
}

// The host runs a hook as exactly `kiv <hook>` or `kiv <hook> --host <name>`.
bool hook_form(int argc, char** argv) {
  return argc == 2 || (argc == 4 && std::string_view(argv[2]) == "--host");
}

#ifdef KIV_CHECK_BEFORE_STATIC_OBJECTS
// In a static build the C library runs the .preinit_array before any static object is made. An
// idle hook-check, the host's most frequent run of kiv, answers there: making those objects
// (CLI11's validators, the standard streams and their locale) costs a tenth of such a check.
// Only the answer runs there (the payload read, the lookup, the markers, the quiet note and the
// inbox); anything with something to do or to say returns to main with what it found. Exceptions
// need no frame registration: the link keeps an .eh_frame_hdr. A namespace-scope object with a
// dynamic initialiser is not made yet on this path: the kiv_early_check_objects test fails when
// any file but a command's that declares options gains one.
struct EarlyCheck {
  kiv::HookPayload payload;
  kiv::Diagnostics diagnostics{kiv::Diagnostics::Voice::kHook};
  std::optional<kiv::Perch> perch;
  std::exception_ptr failure;
};
EarlyCheck* early_check = nullptr;

void check_before_static_objects(int argc, char** argv, char** /*envp*/) {
  if (!hook_form(argc, argv) || std::string_view(argv[1]) != "hook-check") return;
  auto* early = new EarlyCheck;
  try {
    early->payload = kiv::read_hook_payload(kiv::os::read_stdin);
    early->payload.host = hook_host(argc == 4 ? argv[3] : "");
    early->perch = perch_to_check(early->payload, early->diagnostics);
    if (!early->perch) {
      // A session no agent holds: its one line (no agent is registered) is all there is to do.
      early->diagnostics.flush();
      end_at_once(0);
    }
    if (early->diagnostics.said_nothing() && nothing_to_check(early->payload, *early->perch)) {
      std::_Exit(0);  // nothing written, nothing to flush
    }
  } catch (const std::exception&) {
    early->failure = std::current_exception();
  }
  early_check = early;
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kCheckFirst)(int, char**, char**) = check_before_static_objects;

// What the check begun before main left: the rest of run_hook.
[[noreturn]] void finish_early_check(EarlyCheck& early) {
  end_at_once(finish_hook(early.payload, early.diagnostics, [&] {
    if (early.failure) std::rethrow_exception(early.failure);
    if (early.perch) check_perch(early.payload, *early.perch, early.diagnostics);
  }));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  kiv::os::ignore_broken_pipe();
#ifdef KIV_CHECK_BEFORE_STATIC_OBJECTS
  if (early_check) finish_early_check(*early_check);
#endif
  // The host runs a hook after every tool use: building the command table and line costs more
  // than a check that finds nothing, so the hooks skip both. They catch every failure themselves.
  if (hook_form(argc, argv)) {
    if (const HookBody hook = hook_named(argv[1])) {
      end_at_once(run_hook(hook, hook_host(argc == 4 ? argv[3] : "")));
    }
  }
  kiv::Diagnostics diagnostics(kiv::Diagnostics::Voice::kCommand);
  // Said as a failure of the command, with its exit code.
  const auto run_command = [&](const Run& run) {
    const int code = [&] {
      try {
        return run(diagnostics);
      } catch (const kiv::Error& e) {
        diagnostics.warn(e.what());
        return static_cast<int>(e.code());
      } catch (const std::exception& e) {
        diagnostics.warn(e.what());
        return static_cast<int>(kiv::ExitCode::kFailure);
      }
    }();
    diagnostics.flush();
    return code;
  };
  // Agents deliver often, and to them the command line costs more than its parse is worth.
  if (const Run deliver = plain_deliver(argc, argv)) end_at_once(run_command(deliver));
  const std::vector<Command> table = command_table();
  CLI::App app{"kiv: messages between AI agents, handed over through the host's hooks", "kiv"};
  app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION);
  app.footer(kFooter);
  Run chosen;
  std::string hook_host_name;
  // Only the command that is named is declared: declaring every command costs a deliver a
  // quarter of its work. Without one (kiv --help) every command is.
  const bool one_named =
      argc >= 2 && std::any_of(table.begin(), table.end(),
                               [&](const Command& command) { return command.name == argv[1]; });
  for (const Command& command : table) {
    if (one_named && command.name != argv[1]) continue;
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    if (command.hook) {
      sub->allow_extras();  // the host's command line is not ours to refuse
      sub->add_option("--host", hook_host_name,
                      "The assistant running the hook: " + kiv::host_names() + " (default claude)");
      auto* body = command.hook;
      sub->callback([&chosen, &hook_host_name, body] {
        chosen = [&hook_host_name, body](kiv::Diagnostics&) {
          return run_hook(body, hook_host(hook_host_name));
        };
      });
    } else {
      Run run = command.declare(*sub);
      sub->callback([&chosen, run] { chosen = run; });
    }
    if (!command.footer.empty()) sub->footer(command.footer);
  }

  const auto refuse = [&](std::string message) {
    diagnostics.warn(std::move(message));
    diagnostics.flush();
    return static_cast<int>(kiv::ExitCode::kRefused);
  };
  if (const auto unknown = unknown_command(table, argc, argv)) {
    return refuse(fmt::format("unknown command '{}' (see kiv --help)", *unknown));
  }
  if (argc < 2) return refuse("no command given (see kiv --help)");
  app.require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return refuse(fmt::format("{} (see kiv --help)", e.what()));
  }
  return run_command(chosen);
}
