// kiv deliver: queues the message on standard input in the recipient's spool, or, while a
// hand-over holds the spool's write lock (a host that reads its hook output slowly), in the
// recipient's inbox, which needs no lock.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/cli/command.h"
#include "kiv/cli/option_values.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"
#include "kiv/store/lock_wait.h"
#include "kiv/store/message.h"
#include "kiv/store/perch.h"
#include "kiv/store/retention.h"
#include "kiv/store/spool.h"

namespace kiv::commands {
namespace {

struct DeliverArgs {
  std::string to;
  std::string from;
  std::int64_t ttl_seconds = 0;
};

std::string max_body_text() { return fmt::format("{} MiB", kMaxMessageBytes / (1024 * 1024)); }

// All of standard input, refused (without reading on) once it passes the limit.
std::string read_body() {
  std::string body;
  char chunk[64 * 1024];
  while (const std::size_t n = os::read_stdin(chunk, sizeof chunk)) {
    if (body.size() + n > kMaxMessageBytes) {
      throw refused(fmt::format("the message is larger than {}; nothing queued", max_body_text()));
    }
    body.append(chunk, n);
  }
  return body;
}

enum class Outcome { kQueued, kPerchGone };

// Queues the message for `agent`. kPerchGone when the perch was moved away (unregistered,
// pruned) before anything was queued; throws kiv::Error when nothing was queued for another
// reason.
Outcome queue_message(const Agent& agent, const DeliverArgs& args, const std::string& body,
                      Diagnostics& diagnostics) {
  const Perch& perch = agent.perch;
  const std::int64_t now_ns = unix_now_ns();
  const std::int64_t now = now_ns / 1'000'000'000;
  EnqueueOptions options;
  options.queued_ns = now_ns;
  options.purge_settled_before = now - retention_seconds();
  options.give_up_after_ms = lock_wait_ms_of(Waiter::kDeliver);
  std::optional<Spool> spool;
  std::optional<std::int64_t> id;
  try {
    spool = Spool::open_or_create(perch.spool_file());
    id = spool->enqueue(
        args.from, body, now, args.ttl_seconds,
        [&] {
          // A removal moves a perch only while it holds the spool's lock, so a spool still in
          // its place now is the agent's until the commit.
          if (spool->moved_away()) throw failure("the spool moved away while it was written");
          os::create_marker(perch.pending_marker());
        },
        options);
  } catch (const Error&) {
    if ((spool && spool->moved_away()) || !path_exists(perch.info_file())) {
      return Outcome::kPerchGone;
    }
    throw;
  }
  if (id) {
    fmt::print("queued message {} for {}\n", *id, args.to);
  } else {
    std::string stem;
    try {
      // Stamped now, after the wait, so it sorts after every row queued meanwhile.
      stem = write_inbox_message(perch.inbox(), args.from, body, unix_now_ns());
    } catch (const Error&) {
      if (!path_exists(perch.info_file())) return Outcome::kPerchGone;
      throw;
    }
    try {
      os::create_marker(perch.pending_marker());
    } catch (const Error& e) {
      // The message is in the inbox, where the next hand-over looks in any case (and a removal
      // that finds it there puts the perch back with the marker raised).
      diagnostics.warn(e.what());
    }
    fmt::print("queued message {} for {} in the inbox (the spool is busy)\n", stem, args.to);
  }
  if (!owner_alive(agent.info)) {
    diagnostics.warn(fmt::format(
        "{} is not alive (no running session holds it); the message waits for its next one",
        args.to));
  }
  return Outcome::kQueued;
}

int run_deliver(DeliverArgs args, Diagnostics& diagnostics) {
  args.to = checked_name(args.to, "recipient");
  args.from = checked_name(args.from, "sender");
  if (args.ttl_seconds < 0) throw refused("--ttl must not be negative");
  const std::string body = read_body();
  if (body.empty()) throw refused("the message is empty; nothing queued");

  const Kivery kivery = Kivery::locate();
  // Once more when the agent was removed meanwhile: it may have registered again, or the lookup
  // now says it is gone. Either way, what deliver says is what became of the message.
  for (int attempt = 1;; ++attempt) {
    const Agent agent = kivery.open_agent(args.to);
    if (queue_message(agent, args, body, diagnostics) == Outcome::kQueued) return 0;
    if (attempt == 2) {
      throw failure(
          fmt::format("{} was removed while the message was queued; nothing queued", args.to));
    }
  }
}

}  // namespace

Command deliver_command() {
  Command command{
      "deliver",
      fmt::format("Queue the message on standard input (at most {}) for a registered agent",
                  max_body_text()),
      "The recipient must be registered (kiv register, or hook-start with KIV_AGENT). It gets the\n"
      "message on its next hook-check or poll; when its session is not running, deliver says so\n"
      "on standard error and the message waits. While another kiv keeps the spool locked, deliver\n"
      "waits up to 2 s (KIV_LOCK_WAIT_MS milliseconds, when set), then queues the message in the\n"
      "agent's inbox.\n"};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<DeliverArgs>();
    auto ttl_text = std::make_shared<std::string>("0");
    app.add_option("to", args->to, "Recipient: an agent that is registered")->required();
    app.add_option("from", args->from, "Sender: your agent name, for replies")->required();
    app.add_option("--ttl", *ttl_text,
                   "Whole seconds until the message expires unread (0, the default: never)")
        ->type_name("SECONDS");
    return [args, ttl_text](Diagnostics& diagnostics) {
      args->ttl_seconds = parse_ttl_seconds(*ttl_text);
      return run_deliver(*args, diagnostics);
    };
  };
  return command;
}

// Defined after deliver_command: the static initialiser of a file is named after its first
// function, and the check on what an idle hook-check may run knows this one by that name.
Run plain_deliver(int argc, const char* const* argv) {
  constexpr std::string_view kName = "deliver";
  const auto plain = [&](std::string_view word) {
    return !word.empty() && !word.starts_with('-') && word != kName;
  };
  if (argc != 4 || argv[1] != kName || !plain(argv[2]) || !plain(argv[3])) return nullptr;
  DeliverArgs args{argv[2], argv[3]};
  return [args](Diagnostics& diagnostics) { return run_deliver(args, diagnostics); };
}

}  // namespace kiv::commands
