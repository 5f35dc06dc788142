/*
 * Gives a SQLite connection its retry pacing while another process holds a lock. install()
 * registers on_busy with the object itself as context, and SQLite calls it after each failed try
 * until it returns 0.
 */
#include "kiv/store/busy_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace kiv {
namespace {

constexpr std::chrono::microseconds kFirstPause{100};
constexpr std::chrono::microseconds kLongestPause{2000};

}  // namespace

void BusyWait::install(sqlite3* db, std::chrono::milliseconds bound) {
  bound_ = bound;
  sqlite3_busy_handler(db, bound.count() > 0 ? &BusyWait::on_busy : nullptr, this);
}

int BusyWait::on_busy(void* self, int tries) {
  auto& wait = *static_cast<BusyWait*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts the tries of one wait from 0.
  if (tries == 0) wait.first_try_ = now;
  const auto left = wait.first_try_ + wait.bound_ - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Tries 0 to 4 pause 100, 200, 400, 800 and 1600 us; from try 5 on, 3200 is capped to 2000.
  const auto pause = std::min(kFirstPause * (1 << std::min(tries, 5)), kLongestPause);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  return 1;
}

}  // namespace kiv
