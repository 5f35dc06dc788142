/*
 * The platform-independent part of NativeFile, where release() is the one step that gives up a
 * handle.
 */
#include "testkit/platform/native_file.h"

namespace testkit::detail {

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  if (this != &other) {
    // Closes the old handle first, or it would leak; the self-check keeps a self-move from closing
    // its own.
    close_quietly();
    handle_ = other.release();
  }
  return *this;
}

std::intptr_t NativeFile::release() noexcept {
  const std::intptr_t handle = handle_;
  handle_ = kNone;
  return handle;
}

void NativeFile::write_all(std::string_view bytes, const std::string& context) {
  write_all_with([&](std::string_view rest) { return write_some(rest, context); }, bytes, context);
}

}  // namespace testkit::detail
