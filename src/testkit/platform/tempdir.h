#pragma once
// A fresh directory in the system's temporary location (TMPDIR honoured), named ".tmp" plus six
// random letters and digits; another name is tried when one is taken. Destroying the owner
// removes the whole tree, errors ignored.
#include <filesystem>

namespace testkit {

class TempDir {
 public:
  // Throws OsError when no directory can be made.
  static TempDir create();
  // As create(), under `parent` instead of the system's temporary location.
  static TempDir create_in(const std::filesystem::path& parent);

  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace testkit
