#pragma once
// Hands an agent what waits for it: unexpired spool rows and inbox files, oldest first, within
// the per-call limits. Exactly once between concurrent callers, at least once across a crash:
// under the spool's write lock the batch is selected, marked, emitted (written and flushed) and
// only then committed; inbox files are claimed first and removed only after the emit.
//
// The spool is consulted whenever it exists: `.has-messages` is a hint for cheap waiting (poll,
// list, status lines), never a gate, since other writers may queue rows without raising it. An
// idle check costs one read of the spool without the write lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kiv/delivery/markup.h"
#include "kiv/store/message.h"
#include "kiv/store/perch.h"
#include "kiv/store/spool.h"

namespace kiv {

// One hand-over's output (poll's markup, or a hook's whole JSON line) stays under this; a hook's
// context is held to the host's far smaller cap besides (host_cap.h).
inline constexpr std::size_t kMaxHandOverBytes = 256 * 1024;

struct HandOverLimits {
  std::size_t max_messages = 100;
  // Of the whole markup (see markup.h), in `measure`; the first message always goes, cut to fit
  // when it cannot, and a cut inbox message is kept whole in the spool for `kiv show`.
  std::size_t max_size = kMaxHandOverBytes - kHookJsonReserve;
  Measure measure = Measure::kOutputBytes;
  // How the agent runs kiv, as the markup names it (see render_messages).
  std::string kiv = "kiv";
  // Settled rows older than this go, inside the write transaction a hand-over takes anyway.
  std::int64_t retention_seconds = 7 * 24 * 60 * 60;
  // Past this wait for another process's spool lock the hand-over throws SpoolBusy, before
  // anything is emitted.
  int lock_wait_ms = kBusyTimeoutMs;
};

// Writes the batch out and flushes it, or throws (then nothing counts as handed over).
using Emit = std::function<void(const std::vector<Message>&)>;

struct HandOverResult {
  std::size_t handed = 0;
  bool more_waiting = false;          // the limits held some back; `.has-messages` stays up
  std::vector<std::string> problems;  // after the emit: what could not be tidied up
};

// True when nothing can be waiting, known without opening SQLite: the marker is down, the
// spool's quiet note holds and the inbox is empty. False is no answer; hand_over finds out.
// Callers ask first, so that the idle check after most tool uses never opens SQLite.
bool known_idle(const Perch& perch);

// Throws kiv::Error before the emit when the spool or an inbox file cannot be read; then nothing
// is written anywhere. Never creates a spool.
HandOverResult hand_over(const Perch& perch, std::int64_t now, const Emit& emit,
                         const HandOverLimits& limits = {});

}  // namespace kiv
