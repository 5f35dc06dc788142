// kiv show: prints one message whole, pending or handed over and still kept, by its id in the
// agent's spool. A hand-over that had to cut a message names this command in its marker.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <memory>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/visible.h"
#include "kiv/cli/command.h"
#include "kiv/delivery/handover.h"
#include "kiv/delivery/host_cap.h"
#include "kiv/os/os.h"
#include "kiv/store/perch.h"
#include "kiv/store/retention.h"
#include "kiv/store/spool.h"

namespace kiv::commands {
namespace {

struct ShowArgs {
  std::string agent;
  std::string id;
};

int run_show(const ShowArgs& args) {
  const Perch perch = Kivery::locate().open_agent(checked_name(args.agent, "agent")).perch;
  std::int64_t id = 0;
  const char* last = args.id.data() + args.id.size();
  if (const auto [end, ec] = std::from_chars(args.id.data(), last, id);
      args.id.empty() || ec != std::errc() || end != last || id <= 0) {
    throw refused(
        fmt::format("invalid message id '{}': use the number the cut marker names", args.id));
  }
  std::optional<Spool> spool = Spool::open_read_only(perch.spool_file());
  const std::optional<SpoolRow> row = spool ? spool->row(id) : std::nullopt;
  if (!row) {
    throw refused(fmt::format("no message {} for {} (kiv keeps messages {} days after hand-over)",
                              id, perch.agent(), retention_seconds() / 86400));
  }
  os::write_stdout(os::stdout_is_terminal() ? escape_controls(row->body, Escape::kText)
                                            : row->body);
  return 0;
}

}  // namespace

Command show_command() {
  Command command{
      "show",
      fmt::format("Print one message whole by id, e.g. one shown cut (kept KIV_RETENTION_DAYS, {}, "
                  "days after hand-over)",
                  kDefaultRetentionDays),
      fmt::format("A hook's hand-over stays within what the host keeps of a hook's context ({} "
                  "UTF-16 units), poll's under {} KiB; a message too big for one is shown cut, "
                  "with a cut=\"N of W bytes left out; the whole message: kiv show AGENT ID\" "
                  "attribute. Handed-over and expired messages are removed from the spool "
                  "KIV_RETENTION_DAYS (a whole number, 0 to {}; default {}) days later, their text "
                  "overwritten.",
                  kHostContextCap, kMaxHandOverBytes / 1024, kMaxRetentionDays,
                  kDefaultRetentionDays)};
  command.declare = [](CLI::App& app) -> Run {
    auto args = std::make_shared<ShowArgs>();
    app.add_option("agent", args->agent, "Agent name")->required();
    app.add_option("id", args->id, "Message id, as the cut marker names it")->required();
    return [args](Diagnostics&) { return run_show(*args); };
  };
  return command;
}

}  // namespace kiv::commands
