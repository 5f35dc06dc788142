/*
 * Exercises the file helpers against the real file system, inside a temporary directory that each
 * test gets for itself. Contents are checked by writing and reading back, errors by their kind,
 * code and text.
 */
#include "testkit/platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform_test_support.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/tempdir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture per test, so reusing the name "f" across tests cannot clash.
  TempDir dir_ = TempDir::create();
  fs::path at(const char* name) const { return dir_.path() / name; }
};

// Yields times * 256 bytes, running through every byte value in order. 8192 rounds make 2 MiB,
// which is 32 of read_file's 64 KiB chunks, so the reading loop has to join many pieces.
std::string all_bytes_repeated(std::size_t times) {
  std::string bytes;
  for (std::size_t i = 0; i < times * 256; ++i) bytes += static_cast<char>(i % 256);
  return bytes;
}

TEST_F(FilesTest, RoundTripsBytesExactly) {
  // The explicit length 4 keeps the leading NUL, where a plain literal would end. The "\r\n" would
  // expose any newline translation.
  const std::string cases[] = {"", "{\"a\":1}", std::string("\0\xFF\r\n", 4),
                               all_bytes_repeated(8192)};
  for (const std::string& bytes : cases) {
    write_file(at("f"), bytes);
    EXPECT_EQ(read_file(at("f")), bytes);
  }
}

TEST_F(FilesTest, WriteTruncatesLongerContent) {
  write_file(at("f"), "a much longer first content");
  write_file(at("f"), "short");
  EXPECT_EQ(read_file(at("f")), "short");
}

struct ErrorCase {
  const char* name;
  const char* kind;
  // A plain function pointer is enough, since the lambdas capture nothing and get the directory as
  // an argument.
  void (*operation)(const fs::path& dir);
};

TEST_F(FilesTest, ReportsOsErrorsNamingThePath) {
  // In the test, not at namespace scope: the platform facts are initialised at run time too.
  // Windows refuses to open a directory as a file with "access denied".
  const ErrorCase cases[] = {
      {"write into a missing directory", "NotFound",
       [](const fs::path& dir) { write_file(dir / "missing" / "f", "x"); }},
      {"write onto a directory", test::kFacts.opening_a_directory_kind,
       [](const fs::path& dir) { write_file(dir, "x"); }},
      {"read a missing file", "NotFound", [](const fs::path& dir) { read_file(dir / "missing"); }},
      {"read a directory", test::kFacts.opening_a_directory_kind,
       [](const fs::path& dir) { read_file(dir); }},
      {"directory below a file", "NotADirectory",
       [](const fs::path& dir) {
         // Makes "file" a regular file first, so that it cannot serve as the parent of "sub".
         write_file(dir / "file", "");
         testkit::create_directories(dir / "file" / "sub");
       }},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.operation(dir_.path());
      // Reached only if the operation did not throw; the loop then goes on to the next case.
      ADD_FAILURE() << "no error";
    } catch (const OsError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      // A nonzero code shows that the error came from the system.
      EXPECT_NE(error.code(), 0);
      EXPECT_NE(error.text().find(dir_.path().string()), std::string::npos) << error.what();
    }
  }
}

TEST_F(FilesTest, CreatesDirectoriesWithParentsAndAcceptsExistingOnes) {
  const fs::path nested = at("a") / "b" / "c";
  testkit::create_directories(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_NO_THROW(testkit::create_directories(nested));
  write_file(nested / "f", "x");
  EXPECT_EQ(read_file(nested / "f"), "x");
}

}  // namespace
}  // namespace testkit
