#include "kiv/delivery/handover.h"

#include <optional>
#include <tuple>

#include "kiv/base/error.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/store/inbox.h"
#include "kiv/store/spool.h"
#include "kiv/store/spool_quiet.h"

namespace kiv {
namespace {

// True when the spool row was queued after the inbox file was written. Rows kiv queued carry
// nanoseconds; others count from the start of their second, ahead of files of that second.
bool later(const SpoolRow& row, const InboxEntry& file) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  const std::int64_t seconds = row.queued_ns ? *row.queued_ns / kNanos : row.created_at;
  const std::int64_t nanos = row.queued_ns ? *row.queued_ns % kNanos : 0;
  return std::tie(seconds, nanos) > std::tie(file.seconds, file.nanos);
}

// The batch under construction, taking from the spool and the inbox in time order.
struct Batch {
  std::vector<Message> messages;
  std::vector<std::int64_t> row_ids;
  std::vector<InboxClaim> claims;
  std::vector<std::size_t> cut_claims;    // indexes into messages of cut inbox messages
  std::vector<std::string> whole_bodies;  // the uncut bodies of cut_claims, in the same order
  std::vector<std::string> problems;
  std::size_t size = 0;
  bool more_waiting = false;

  // False (and more_waiting) when `message` would take the lines past `room`; the first message
  // is cut to fit instead. Sets `cut` when it was.
  bool fits(std::string_view agent, Message& message, const HandOverLimits& limits,
            std::size_t room, bool& cut) {
    cut = false;
    const std::size_t whole = rendered_size(agent, message, limits.measure, limits.kiv);
    if (size + whole > room) {
      if (!messages.empty()) {
        more_waiting = true;
        return false;
      }
      if (message.rest_id.empty()) message.rest_id = std::string(20, '9');  // widest id
      cut_to_fit(agent, message, room, limits.measure, limits.kiv);
      cut = true;
    }
    size += cut ? rendered_size(agent, message, limits.measure, limits.kiv) : whole;
    return true;
  }
};

Batch select_batch(std::string_view agent, const std::vector<SpoolRow>& rows,
                   const std::vector<InboxEntry>& files, const HandOverLimits& limits) {
  const std::size_t frame = frame_size(agent, limits.max_messages, limits.measure, limits.kiv);
  const std::size_t room = limits.max_size > frame ? limits.max_size - frame : 0;
  Batch batch;
  std::size_t row = 0;
  std::size_t file = 0;
  while (row < rows.size() || file < files.size()) {
    if (batch.messages.size() == limits.max_messages) {
      batch.more_waiting = true;
      break;
    }
    bool cut = false;
    if (file == files.size() || (row < rows.size() && !later(rows[row], files[file]))) {
      const SpoolRow& r = rows[row++];
      Message message{std::to_string(r.id), r.from, r.body, r.created_at, 0, std::to_string(r.id)};
      if (!batch.fits(agent, message, limits, room, cut)) break;
      batch.row_ids.push_back(r.id);
      batch.messages.push_back(std::move(message));
    } else {
      auto claim = InboxClaim::take(files[file++]);
      if (!claim) continue;  // another hand-over has it
      std::optional<Message> read = claim->read();
      if (!read) {
        batch.problems.push_back(claim->set_aside());
        continue;
      }
      Message message = std::move(*read);
      std::string whole = message.body;
      // A message that does not fit drops its claim, which gives the file back.
      if (!batch.fits(agent, message, limits, room, cut)) break;
      if (cut) {
        batch.cut_claims.push_back(batch.messages.size());
        batch.whole_bodies.push_back(std::move(whole));
      }
      batch.claims.push_back(std::move(*claim));
      batch.messages.push_back(std::move(message));
    }
  }
  return batch;
}

void note(std::vector<std::string>& problems, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    problems.emplace_back(e.what());
  }
}

}  // namespace

bool known_idle(const Perch& perch) {
  return !path_exists(perch.pending_marker()) && spool_known_quiet(perch.spool_file()) &&
         waiting_messages(perch.inbox()).empty();
}

HandOverResult hand_over(const Perch& perch, std::int64_t now, const Emit& emit,
                         const HandOverLimits& limits) {
  std::optional<Spool> spool = Spool::open_existing(perch.spool_file(), limits.lock_wait_ms);
  std::vector<SpoolRow> rows;
  // Only take the write lock when there is something to change, so idle checks never queue
  // behind deliveries. A spool without its table yet (a deliver is creating it) holds nothing.
  bool locked = spool && spool->has_messages_table() &&
                (path_exists(perch.pending_marker()) || spool->has_pending());
  if (locked) {
    spool->prepare_hand_over();
    spool->begin_write();
    spool->purge_when_due(now - limits.retention_seconds, now);
    rows = spool->expire_and_read_pending(now, limits.max_messages + 1);
  }
  Batch batch = select_batch(perch.agent(), rows, waiting_messages(perch.inbox()), limits);

  HandOverResult result;
  result.more_waiting = batch.more_waiting;
  result.problems = std::move(batch.problems);
  bool late_lock = false;
  if (!batch.cut_claims.empty()) {
    // A cut inbox message is kept whole in the spool, settled, where `kiv show` finds it.
    if (!spool) spool = Spool::open_or_create(perch.spool_file(), limits.lock_wait_ms);
    if (!locked) {
      spool->begin_write();
      locked = late_lock = true;
    }
    for (std::size_t i = 0; i < batch.cut_claims.size(); ++i) {
      Message& message = batch.messages[batch.cut_claims[i]];
      message.rest_id = std::to_string(
          spool->keep_settled(message.from, batch.whole_bodies[i], message.sent, now));
    }
  }
  if (!batch.messages.empty()) {
    // Marked before the emit, in the same transaction: a spool that cannot take the change (full
    // disk, read-only file) fails here, before the agent sees rows that would come out again on
    // every call; a failed emit rolls the marks back with the transaction.
    if (locked) {
      spool->mark_delivered(batch.row_ids, now);
      spool->write_out();
    }
    emit(batch.messages);
    result.handed = batch.messages.size();
    for (auto& claim : batch.claims) note(result.problems, [&] { claim.finish(); });
  }
  // Lowered under the write lock, so a delivery (which raises it under the same lock) cannot
  // be missed; without a spool there is no delivery to race. What the limits held back keeps
  // it up, even when another writer never raised it.
  // A lock taken only to keep a cut message read no rows: what they hold is not known.
  const bool lower_marker = !batch.more_waiting && !late_lock && (locked || !spool);
  if (lower_marker) {
    note(result.problems, [&] { remove_if_present(perch.pending_marker()); });
    // With no spool there was no lock to lower it under: a first deliver may have made the
    // spool meanwhile, and its marker must stay up.
    if (!spool && path_exists(perch.spool_file())) {
      note(result.problems, [&] { os::create_marker(perch.pending_marker()); });
    }
  }
  if (batch.more_waiting) note(result.problems, [&] { os::create_marker(perch.pending_marker()); });
  if (locked) {
    try {
      spool->commit();
    } catch (const Error&) {
      // The rows stay pending, so the marker must say so.
      if (lower_marker) note(result.problems, [&] { os::create_marker(perch.pending_marker()); });
      throw;
    }
  }
  return result;
}

}  // namespace kiv
