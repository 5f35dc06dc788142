// kiv deliver: queues the message on standard input in the recipient's spool.
#include <fmt/format.h>

#include "kiv/clock.h"
#include "kiv/commands/commands.h"
#include "kiv/error.h"
#include "kiv/name.h"
#include "kiv/os/os.h"
#include "kiv/perch.h"
#include "kiv/spool.h"

namespace kiv::commands {
namespace {

constexpr std::size_t kMaxBody = 1024 * 1024;

// All of standard input, refused (without reading on) once it passes the limit.
std::string read_body() {
  std::string body;
  char chunk[64 * 1024];
  while (const std::size_t n = os::read_stdin(chunk, sizeof chunk)) {
    if (body.size() + n > kMaxBody) {
      throw refused("the message is larger than 1 MiB; nothing queued");
    }
    body.append(chunk, n);
  }
  return body;
}

}  // namespace

int run_deliver(const DeliverArgs& args) {
  const std::string to = checked_name(args.to, "recipient");
  const std::string from = checked_name(args.from, "sender");
  if (args.ttl_seconds < 0) throw refused("--ttl must not be negative");
  const std::string body = read_body();
  if (body.empty()) throw refused("the message is empty; nothing queued");

  const Perch perch = Kivery::locate().perch(to);
  const auto info = read_perch_info(perch);
  if (!info) throw refused(fmt::format("no agent named '{}'", to));
  Spool spool = Spool::open_or_create(perch.spool_file());
  const std::int64_t id = spool.enqueue(from, body, unix_now(), args.ttl_seconds,
                                        [&] { os::create_marker(perch.pending_marker()); });
  fmt::print("queued message {} for {}\n", id, to);
  if (!os::pid_alive(info->pid)) {
    fmt::print(
        stderr,
        "kiv: {} is not alive (no running session holds it); the message waits for its next one\n",
        to);
  }
  return 0;
}

}  // namespace kiv::commands
