#pragma once
// What the POSIX files of the platform seam share.
#include <sys/types.h>
#include <unistd.h>

namespace kiv::os::posix {

// kiv never changes its user: asked once, for the owner checks that every hook makes.
inline uid_t effective_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

}  // namespace kiv::os::posix
