#pragma once
// One of kiv's own files read in pieces at any offset, so a lookup in a big file reads a few
// pieces of it instead of the whole. Never opened through a link at the path, a regular file only,
// and held open: every piece comes from that one file,
// even when another writer renames a new one over the path meanwhile.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::os {

class FileReader {
 public:
  // nullopt when the file is absent, a link, no regular file or cannot be opened.
  static std::optional<FileReader> open_no_follow(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  std::uint64_t size() const { return size_; }
  bool owned_by_user() const { return owned_by_user_; }
  // Up to `length` bytes from `offset`, fewer at the file's end; nullopt on a read error.
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t length) const;

 private:
  static constexpr std::intptr_t kNone = -1;
  FileReader(std::intptr_t handle, std::uint64_t size, bool owned_by_user)
      : handle_(handle), size_(size), owned_by_user_(owned_by_user) {}
  std::intptr_t handle_;
  std::uint64_t size_;
  bool owned_by_user_;
};

}  // namespace kiv::os
