#pragma once
// A small owned path whose operations read the way scenarios state their checks:
// CHECK(!perch.join(".idle-ready").exists()).
#include <filesystem>
#include <string_view>

namespace testkit {

class Path {
 public:
  Path() = default;
  Path(std::filesystem::path p) : path_(std::move(p)) {}  // NOLINT: implicit by design

  Path join(std::string_view component) const { return Path(path_ / component); }
  // Metadata can be read, symbolic links followed; any error counts as absent.
  bool exists() const noexcept {
    std::error_code ec;
    const auto status = std::filesystem::status(path_, ec);
    return !ec && std::filesystem::exists(status);
  }
  const std::filesystem::path& fs() const noexcept { return path_; }
  operator const std::filesystem::path&() const noexcept { return path_; }  // NOLINT

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
