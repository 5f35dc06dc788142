#pragma once
// How a spool connection waits for another process's lock. SQLite's own busy timeout sleeps 1,
// 2, 5, 10 ms and longer between tries, while kiv's writers hold a spool's lock for well under a
// millisecond: under a few writers at once most of the wait was sleep past the lock's release.
// This one tries again after 0.1 ms, doubling to at most 2 ms, until the bound has passed.
#include <chrono>

struct sqlite3;

namespace kiv {

class BusyWait {
 public:
  // Installs the wait on `db` for `bound` (0: fail at once); the object must outlive its use.
  void install(sqlite3* db, std::chrono::milliseconds bound);

 private:
  static int on_busy(void* self, int tries);

  std::chrono::steady_clock::duration bound_{};
  std::chrono::steady_clock::time_point first_try_{};
};

}  // namespace kiv
