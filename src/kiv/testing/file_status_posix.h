#pragma once
// A file's own status as the POSIX tests read it: lstat, so a link is judged as itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv::testing {

// lstat of `path`; a test failure (and a zeroed stat) when there is none.
inline struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Its permission bits with the set-id and sticky bits: what a chmod would set.
inline unsigned mode_of(const std::filesystem::path& path) { return stat_of(path).st_mode & 07777; }

}  // namespace kiv::testing
