#pragma once
// How long a kiv run waits for a lock that another kiv holds (a spool's, the
// registrations') before it takes another way (deliver: the inbox) or gives up
// and says so. KIV_LOCK_WAIT_MS, a whole number of milliseconds from 0 to
// 600000, sets the wait of every command: more for a slow shared disk, 0 for a
// script that would rather hear "busy" at once. A hook waits the lesser of it
// and 500 ms, so that it never stalls the host. Unset, commands wait 5 s and
// deliver 2 s.
#include <chrono>
#include <optional>
#include <string>

namespace kiv {

enum class Waiter {
  kHook,     // a hook: it must never stall the host
  kDeliver,  // deliver: holders may keep the spool as long as a host takes to
             // read a hand-over, and the inbox needs no lock
  kCommand,  // every other command: holders keep a lock for a few file writes
};

inline constexpr std::chrono::milliseconds kHookLockWait{500};
inline constexpr std::chrono::milliseconds kDeliverLockWait{2000};
inline constexpr std::chrono::milliseconds kCommandLockWait{5000};
inline constexpr std::chrono::milliseconds kMaxLockWait{600000};

// The wait for the variable's value; nullopt when it is no whole number of
// milliseconds in range (the caller keeps the defaults and may say so).
std::optional<std::chrono::milliseconds> parse_lock_wait(const std::string &value);

// The wait of `waiter` by KIV_LOCK_WAIT_MS, read once per run; the defaults
// when it is unset or empty, and when it is invalid, which is noted
// (notices.h).
std::chrono::milliseconds lock_wait_of(Waiter waiter);
// The same in SQLite's terms.
int lock_wait_ms_of(Waiter waiter);

}  // namespace kiv
