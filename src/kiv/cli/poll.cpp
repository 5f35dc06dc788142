// kiv poll: a listener's way to take its messages, optionally waiting for them to arrive.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/cli/common.h"
#include "kiv/cli/option_values.h"
#include "kiv/os/dir_watch.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"
#include "kiv/store/perch.h"
#include "kiv/store/spool_quiet.h"

namespace kiv::commands {
namespace {

struct PollArgs {
  std::string agent;
  double wait_seconds = 0;
};

using Clock = std::chrono::steady_clock;
constexpr auto kCheckInterval = std::chrono::milliseconds(100);

// Cheap signs that something arrived: the marker deliveries raise, or a file in the inbox.
bool something_arrived(const Perch& perch) {
  return path_exists(perch.pending_marker()) || !waiting_messages(perch.inbox()).empty();
}

int run_poll(const PollArgs& args, Diagnostics& diagnostics) {
  if (args.wait_seconds < 0) throw refused("--wait must not be negative");
  const Perch perch = Kivery::locate().open_agent(checked_name(args.agent, "agent")).perch;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::min(args.wait_seconds, 1e9)));
  // On a terminal a message's control bytes would act (move the cursor, retitle the window).
  const bool terminal = os::stdout_is_terminal();
  // Written while the hand-over holds the spool's lock: a reader that stopped reading (a pager
  // left waiting) must not hold the agent's hooks. The batch stays pending instead.
  const auto write = [terminal](const std::string& markup) {
    const std::string text = (terminal ? escape_controls(markup, Escape::kText) : markup) + "\n";
    if (!os::stdout_takes_without_blocking(text.size())) {
      throw failure(
          "the reader of poll's output has stopped reading; the messages stay pending for the "
          "agent's hooks");
    }
    os::write_stdout(text);
  };
  // Set up before the first look, so nothing that arrives after it goes unseen; the timed
  // re-check stays for changes a watch cannot see (or a watch that could not be set up).
  os::DirectoryWatch watch({perch.dir(), perch.inbox()});
  bool watch_stopped = false;
  for (;;) {
    if (hand_over_markup(perch, write, diagnostics, terminal ? kMaxEscapeGrowth : 1) > 0) return 0;
    if (watch_stopped) {
      // Woken for nothing: watch again, then look once more, so nothing since the stop is missed.
      watch.restart();
      watch_stopped = false;
      continue;
    }
    do {
      if (Clock::now() >= deadline) return static_cast<int>(ExitCode::kNothing);
      watch.wait(std::chrono::ceil<std::chrono::milliseconds>(
          std::min<Clock::duration>(kCheckInterval, deadline - Clock::now())));
    } while (!something_arrived(perch));
    // A delivery raises the marker before it commits; its commit removes the spool's journal.
    // Waiting for that here is quicker than SQLite's busy back-off. A journal a crashed writer
    // left is waited for only briefly.
    const auto settle_by = std::min(deadline, Clock::now() + kCheckInterval);
    while (spool_has_journal(perch.spool_file()) && Clock::now() < settle_by) {
      watch.wait(std::chrono::milliseconds(5));
    }
    // Stopped during the hand-over rather than at exit, where ending a live watch would hold
    // poll's exit for the kernel to retire it.
    watch.stop();
    watch_stopped = true;
  }
}

}  // namespace

Command poll_command() {
  Command command{"poll", "Hand over an agent's messages as plain text (exit 3: none)", ""};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<PollArgs>();
    auto wait_text = std::make_shared<std::string>("0");
    app.add_option("agent", args->agent, "Agent name (registered)")->required();
    app.add_option("--wait", *wait_text,
                   "Wait up to this many seconds (0 to a week, fractions allowed) for a message")
        ->type_name("SECONDS");
    return [args, wait_text](Diagnostics& diagnostics) {
      args->wait_seconds = parse_wait_seconds(*wait_text);
      return run_poll(*args, diagnostics);
    };
  };
  return command;
}

}  // namespace kiv::commands
