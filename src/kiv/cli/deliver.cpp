// kiv deliver: queues the message on standard input in the recipient's spool, or, while a
// hand-over holds the spool's write lock (a host that reads its hook output slowly), in the
// recipient's inbox, which needs no lock.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "kiv/base/clock.h"
#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/cli/command.h"
#include "kiv/cli/option_values.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"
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

// Other deliveries hold the lock for milliseconds; a hand-over may hold it as long as the host
// takes to read its output.
constexpr int kSpoolWaitMs = 2000;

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

int run_deliver(const DeliverArgs& args, Diagnostics& diagnostics) {
  const std::string to = checked_name(args.to, "recipient");
  const std::string from = checked_name(args.from, "sender");
  if (args.ttl_seconds < 0) throw refused("--ttl must not be negative");
  const std::string body = read_body();
  if (body.empty()) throw refused("the message is empty; nothing queued");

  const Agent agent = Kivery::locate().open_agent(to);
  const Perch& perch = agent.perch;
  const std::int64_t now_ns = unix_now_ns();
  const std::int64_t now = now_ns / 1'000'000'000;
  EnqueueOptions options;
  options.queued_ns = now_ns;
  options.purge_settled_before = now - retention_seconds();
  options.lock_wait_ms = kSpoolWaitMs;
  Spool spool = Spool::open_or_create(perch.spool_file());
  const auto id = spool.enqueue(
      from, body, now, args.ttl_seconds, [&] { os::create_marker(perch.pending_marker()); },
      options);
  if (id) {
    fmt::print("queued message {} for {}\n", *id, to);
  } else {
    // Stamped now, after the wait, so it sorts after every row queued meanwhile.
    const std::string stem = write_inbox_message(perch.inbox(), from, body, unix_now_ns());
    os::create_marker(perch.pending_marker());
    fmt::print("queued message {} for {} in the inbox (the spool is busy)\n", stem, to);
  }
  if (!owner_alive(agent.info)) {
    diagnostics.warn(fmt::format(
        "{} is not alive (no running session holds it); the message waits for its next one", to));
  }
  return 0;
}

}  // namespace

Command deliver_command() {
  Command command{
      "deliver",
      fmt::format("Queue the message on standard input (at most {}) for a registered agent",
                  max_body_text()),
      "The recipient must be registered (kiv register, or hook-start with KIV_AGENT). It gets the\n"
      "message on its next hook-check or poll; when its session is not running, deliver says so\n"
      "on standard error and the message waits.\n"};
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

}  // namespace kiv::commands
