/*
 * Works out how long a run waits for a lock. lock_wait_of reads KIV_LOCK_WAIT_MS through
 * chosen_wait at its first call and keeps the result, then falls back to the waiter's default
 * where no valid value was given.
 */
#include "kiv/store/lock_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kiv/base/notices.h"
#include "kiv/os/os.h"

namespace kiv {
namespace {

// The variable's wait; nullopt: the defaults.
std::optional<std::chrono::milliseconds> chosen_wait() {
  const auto value = os::get_env("KIV_LOCK_WAIT_MS");
  if (!value || value->empty()) return std::nullopt;
  if (auto parsed = parse_lock_wait(*value)) return parsed;
  // A typo must not pass for a setting: the user learns which value counts
  // instead.
  note(
      fmt::format("KIV_LOCK_WAIT_MS='{}' is no whole number of milliseconds "
                  "from 0 to {}; kiv waits {} ms "
                  "for a lock ({} ms in deliver, {} ms in a hook)",
                  *value, kMaxLockWait.count(), kCommandLockWait.count(), kDeliverLockWait.count(),
                  kHookLockWait.count()));
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_lock_wait(const std::string &value) {
  std::int64_t ms = 0;
  const char *last = value.data() + value.size();
  const auto [end, ec] = std::from_chars(value.data(), last, ms);
  // from_chars accepts a minus sign and stops at the first foreign character, so the sign and the
  // end are checked here: "-1" and "5s" both fail.
  if (value.empty() || ec != std::errc() || end != last || ms < 0 || ms > kMaxLockWait.count())
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds lock_wait_of(Waiter waiter) {
  // Initialised once per process, so a bad value is noted once however many locks are waited for.
  static const std::optional<std::chrono::milliseconds> chosen = chosen_wait();
  switch (waiter) {
    case Waiter::kHook:
      // The variable can only shorten a hook's wait: 10000 still gives 500, while 0 gives 0.
      return std::min(chosen.value_or(kHookLockWait), kHookLockWait);
    case Waiter::kDeliver:
      return chosen.value_or(kDeliverLockWait);
    case Waiter::kCommand:
      break;
  }
  return chosen.value_or(kCommandLockWait);
}

int lock_wait_ms_of(Waiter waiter) { return static_cast<int>(lock_wait_of(waiter).count()); }

}  // namespace kiv
