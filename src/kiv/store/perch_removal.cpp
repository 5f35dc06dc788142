#include "kiv/store/perch_removal.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"
#include "kiv/store/spool.h"
#include "kiv/store/waiting.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// The spool locked exclusively, and what waits in it.
struct HeldSpool {
  Spool spool;
  std::int64_t waiting = 0;
};

// nullopt when there is no spool yet, or when SQLite finds it damaged (the count then says so
// the usual way). Throws kiv::Error when it cannot be locked or read.
std::optional<HeldSpool> hold_spool(const Perch& perch, std::int64_t now) {
  std::optional<Spool> spool = Spool::open_existing(perch.spool_file());
  if (!spool) return std::nullopt;
  const std::optional<SpoolContents> contents = spool->lock_and_read(now);
  if (!contents) return std::nullopt;
  return HeldSpool{std::move(*spool), contents->waiting};
}

std::int64_t inbox_count(const Perch& perch) {
  return static_cast<std::int64_t>(waiting_messages(perch.inbox()).size());
}

}  // namespace

PerchRemoval remove_perch(const Kivery& kivery, const Perch& perch, bool force, std::int64_t now) {
  PerchRemoval result;
  // Locked from the count until the perch has moved: no deliver is part-way through writing the
  // spool while it moves (it would look for its journal where the perch was), and one that waits
  // for the lock meanwhile finds its spool moved, writes nothing and says the agent is gone.
  std::optional<HeldSpool> held;
  try {
    held = hold_spool(perch, now);
  } catch (const Error&) {
    if (!force) throw;
  }
  if (!force) {
    result.waiting = held ? held->waiting + inbox_count(perch) : count_waiting(perch, now);
    if (result.waiting > 0) return result;
  }
  // A name that is no agent's: no lookup, listing or deliver finds the perch from here on.
  const fs::path parting =
      kivery.dir() / utf8_path(fmt::format(".removing-{}-{}", perch.agent(), os::current_pid()));
  make_private_dir(parting);
  const Perch moved(parting, perch.agent());
  try {
    try {
      rename_path(perch.dir(), moved.dir());
    } catch (const Error&) {
      if (!held) throw;
      // Where a directory cannot move while a file in it is open (Windows), it moves with the
      // spool closed; that it moves at all then shows that no other process has it open either.
      held.reset();
      rename_path(perch.dir(), moved.dir());
    }
  } catch (const Error&) {
    try_remove(parting);
    throw;
  }
  if (!force) {
    std::int64_t arrived = 0;
    try {
      // Under the lock the spool cannot have changed; an inbox file may have come in before the
      // move.
      arrived = held ? inbox_count(moved) : count_waiting(moved, now);
    } catch (const Error&) {
      rename_path(moved.dir(), perch.dir());
      try_remove(parting);
      throw;
    }
    if (arrived > 0) {
      rename_path(moved.dir(), perch.dir());
      try_remove(parting);
      // The deliver whose message came in just before the move may have found no perch to raise
      // the marker in.
      try {
        os::create_marker(perch.pending_marker());
      } catch (const std::exception&) {
      }
      result.waiting = arrived;
      return result;
    }
  }
  // Let go before removing (Windows removes no open file): a deliver that gets the lock now
  // finds its spool moved all the same.
  held.reset();
  try {
    remove_tree(parting);
  } catch (const Error& e) {
    throw failure(fmt::format("{} (the agent is gone; remove what is left)", e.what()));
  }
  result.removed = true;
  return result;
}

}  // namespace kiv
