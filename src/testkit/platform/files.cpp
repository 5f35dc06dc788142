/*
 * Whole-file helpers built on NativeFile, which owns the handle and closes it on every path,
 * including when a read or write throws. Each call builds its error context first, so an OsError
 * names the path.
 */
#include "testkit/platform/files.h"

#include <array>
#include <system_error>

#include "testkit/platform/native_file.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/os_error_internal.h"

namespace testkit {

using detail::NativeFile;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string context = "writing " + path.string();
  NativeFile file = NativeFile::open(path, NativeFile::Mode::kWriteTruncate);
  file.write_all(bytes, context);
  // Closed explicitly because the destructor would drop a close error, and with it a late write
  // failure.
  file.close(context);
}

std::string read_file(const std::filesystem::path& path) {
  const std::string context = "reading " + path.string();
  NativeFile file = NativeFile::open(path, NativeFile::Mode::kRead);
  std::string bytes;
  std::array<char, 64 * 1024> chunk{};
  while (const std::size_t n = file.read_some(chunk, context)) bytes.append(chunk.data(), n);
  return bytes;
}

void create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The error_code overload avoids filesystem_error, so callers handle only OsError.
  if (ec) throw detail::os_error_from(ec, "creating directory " + path.string());
}

}  // namespace testkit
