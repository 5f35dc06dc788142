#pragma once
// An open file or pipe end of the operating system, closed when its owner goes. Reads and writes
// report OsError and retry interrupted calls; writing a closed pipe is an OsError (BrokenPipe)
// and never raises SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "testkit/platform/os_error.h"

namespace testkit::detail {

class NativeFile {
 public:
  enum class Mode { kRead, kWriteTruncate };

  NativeFile() = default;
  // Close-on-exec, so that children started meanwhile never inherit it. Throws OsError.
  static NativeFile open(const std::filesystem::path& path, Mode mode);
  // Takes ownership of a descriptor (POSIX) or HANDLE (Windows).
  static NativeFile adopt(std::intptr_t handle) noexcept { return NativeFile(handle); }

  NativeFile(NativeFile&& other) noexcept : handle_(other.release()) {}
  NativeFile& operator=(NativeFile&& other) noexcept;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile() { close_quietly(); }

  bool is_open() const noexcept { return handle_ != kNone; }
  std::intptr_t native() const noexcept { return handle_; }
  std::intptr_t release() noexcept;

  // Returns how many bytes the system took, possibly fewer than offered, possibly 0.
  std::size_t write_some(std::string_view bytes, const std::string& context);
  // Every byte or an OsError; a write that takes nothing is a WriteZero error.
  void write_all(std::string_view bytes, const std::string& context);
  // Returns 0 at end of input.
  std::size_t read_some(std::span<char> buffer, const std::string& context);
  // Reports a failed close (where buffered writes may surface). Throws OsError.
  void close(const std::string& context);
  void close_quietly() noexcept;

  static constexpr std::intptr_t kNone = -1;

 private:
  explicit NativeFile(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

// The platform's code for using a file or pipe end that is not open (EBADF, ERROR_INVALID_HANDLE).
int closed_file_code() noexcept;

// The loop behind write_all, over any `write_some(std::string_view) -> std::size_t`.
template <class WriteSome>
void write_all_with(WriteSome&& write_some, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    const std::size_t taken = write_some(bytes);
    if (taken == 0) {
      throw OsError("WriteZero", 0,
                    (context.empty() ? std::string() : context + ": ") + "write accepted no bytes");
    }
    bytes.remove_prefix(taken);
  }
}

}  // namespace testkit::detail
