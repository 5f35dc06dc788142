// errno codes: the portable kinds and strerror's texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "testkit/platform/os_error.h"

namespace testkit {
namespace {

// One errno value with the kind and the exact message expected for it.
struct CodeCase {
  int code;
  const char* kind;
  const char* text;
};

// The texts are the C library's own wording, so another library or locale may word them
// differently. EACCES and EPERM share a kind but not a text, and EDOM has no case in the switch,
// which exercises the "Other" fallback.
constexpr CodeCase kCodeCases[] = {
    {ENOENT, "NotFound", "No such file or directory"},
    {EACCES, "PermissionDenied", "Permission denied"},
    {EPERM, "PermissionDenied", "Operation not permitted"},
    {EEXIST, "AlreadyExists", "File exists"},
    {EPIPE, "BrokenPipe", "Broken pipe"},
    {EINTR, "Interrupted", "Interrupted system call"},
    {EINVAL, "InvalidInput", "Invalid argument"},
    {ENOTDIR, "NotADirectory", "Not a directory"},
    {EISDIR, "IsADirectory", "Is a directory"},
    {ENOSPC, "StorageFull", "No space left on device"},
    {ENOEXEC, "InvalidExecutable", "Exec format error"},
    {EDOM, "Other", "Numerical argument out of domain"},
};

TEST(PosixOsErrorTest, MapsCodesToKindsAndTexts) {
  for (const CodeCase& c : kCodeCases) {
    const OsError error = OsError::from_code(c.code);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.describe(),
              std::string(c.kind) + ": " + c.text + " (os error " + std::to_string(c.code) + ")");
    EXPECT_STREQ(error.what(), error.describe().c_str());
  }
}

TEST(PosixOsErrorTest, PrefixesContextToTheText) {
  // The context becomes part of the text, so in describe() it stands after the kind and before the
  // system's message.
  const OsError error = OsError::from_code(ENOENT, "spawning /usr/bin/kiv");
  EXPECT_EQ(error.text(), "spawning /usr/bin/kiv: No such file or directory");
  EXPECT_EQ(error.describe(),
            "NotFound: spawning /usr/bin/kiv: No such file or directory (os error 2)");
}

TEST(PosixOsErrorTest, LastReadsErrno) {
  // Nothing may come between this assignment and last(), because a library call could overwrite
  // errno.
  errno = EACCES;
  const OsError error = OsError::last("opening x");
  EXPECT_EQ(error.kind(), "PermissionDenied");
  EXPECT_EQ(error.code(), EACCES);
}

TEST(PosixOsErrorTest, TextLookupIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector keeps its size while they run, so no lock
  // or atomic is needed.
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // Threads 0 to 7 take the first eight of the twelve cases, all with different texts, so a
      // message buffer shared between threads would show up as a mismatch.
      const CodeCase& c = kCodeCases[t % std::size(kCodeCases)];
      for (int i = 0; i < 2000; ++i) {
        if (OsError::from_code(c.code).text() != c.text) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace testkit
