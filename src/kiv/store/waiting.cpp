/*
 * Adds the spool's rows pending at now to the inbox file count, which stands alone when no spool
 * opens.
 */
#include "kiv/store/waiting.h"

#include "kiv/store/inbox.h"
#include "kiv/store/spool.h"

namespace kiv {

std::int64_t count_waiting(const Perch& perch, std::int64_t now) {
  std::int64_t count = static_cast<std::int64_t>(waiting_messages(perch.inbox()).size());
  if (auto spool = Spool::open_read_only(perch.spool_file())) count += spool->count_pending(now);
  return count;
}

}  // namespace kiv
