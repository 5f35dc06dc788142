// A synthetic suite for the runner's stress test: 200 scenarios, each in its own sandbox, each
// starting a child (this program again) and writing to both streams; every fourth one fails on
// purpose so the runner shows what it captured. Run with RUNNER_STRESS_CHILD set, it is the child.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testkit/check.h"
#include "testkit/platform/files.h"
#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"
#include "testkit/registry.h"
#include "testkit/runner.h"

namespace {

constexpr const char* kChildVariable = "RUNNER_STRESS_CHILD";
constexpr int kLines = 20;

void scenario(int n) {
  const testkit::TempDir sandbox = testkit::TempDir::create();
  const std::string marker = fmt::format("marker-{:03}", n);
  testkit::write_file(sandbox.path() / "note", marker);
  const testkit::Completed child = testkit::run_to_completion(
      testkit::Command{RUNNER_STRESS_SUITE, {}, {{kChildVariable, marker}}, std::nullopt});
  CHECK_EQ(child.code, 0);
  CHECK_EQ(child.output.out, marker + " child out\n");
  CHECK_EQ(child.output.err, marker + " child err\n");
  // Interleaved, line by line, so crossing between threads would show inside a capture.
  for (int i = 0; i < kLines; ++i) {
    std::cout << marker << " cout " << i << '\n';
    std::cerr << marker << " cerr " << i << '\n';
  }
  std::cout.flush();
  CHECK_EQ(testkit::read_file(sandbox.path() / "note"), marker);
  CHECK_MSG(n % 4 != 0, "{} fails on purpose", marker);
}

}  // namespace

// Ten scenarios a row, laid out by hand: with no semicolons between them the formatter would read
// the rows and main's head as one statement.
// clang-format off
#define S(a, b) \
  IT(scenario_##a##_##b) { scenario((a) * 10 + (b)); }
S(0, 0) S(0, 1) S(0, 2) S(0, 3) S(0, 4) S(0, 5) S(0, 6) S(0, 7) S(0, 8) S(0, 9)
S(1, 0) S(1, 1) S(1, 2) S(1, 3) S(1, 4) S(1, 5) S(1, 6) S(1, 7) S(1, 8) S(1, 9)
S(2, 0) S(2, 1) S(2, 2) S(2, 3) S(2, 4) S(2, 5) S(2, 6) S(2, 7) S(2, 8) S(2, 9)
S(3, 0) S(3, 1) S(3, 2) S(3, 3) S(3, 4) S(3, 5) S(3, 6) S(3, 7) S(3, 8) S(3, 9)
S(4, 0) S(4, 1) S(4, 2) S(4, 3) S(4, 4) S(4, 5) S(4, 6) S(4, 7) S(4, 8) S(4, 9)
S(5, 0) S(5, 1) S(5, 2) S(5, 3) S(5, 4) S(5, 5) S(5, 6) S(5, 7) S(5, 8) S(5, 9)
S(6, 0) S(6, 1) S(6, 2) S(6, 3) S(6, 4) S(6, 5) S(6, 6) S(6, 7) S(6, 8) S(6, 9)
S(7, 0) S(7, 1) S(7, 2) S(7, 3) S(7, 4) S(7, 5) S(7, 6) S(7, 7) S(7, 8) S(7, 9)
S(8, 0) S(8, 1) S(8, 2) S(8, 3) S(8, 4) S(8, 5) S(8, 6) S(8, 7) S(8, 8) S(8, 9)
S(9, 0) S(9, 1) S(9, 2) S(9, 3) S(9, 4) S(9, 5) S(9, 6) S(9, 7) S(9, 8) S(9, 9)
S(10, 0) S(10, 1) S(10, 2) S(10, 3) S(10, 4) S(10, 5) S(10, 6) S(10, 7) S(10, 8) S(10, 9)
S(11, 0) S(11, 1) S(11, 2) S(11, 3) S(11, 4) S(11, 5) S(11, 6) S(11, 7) S(11, 8) S(11, 9)
S(12, 0) S(12, 1) S(12, 2) S(12, 3) S(12, 4) S(12, 5) S(12, 6) S(12, 7) S(12, 8) S(12, 9)
S(13, 0) S(13, 1) S(13, 2) S(13, 3) S(13, 4) S(13, 5) S(13, 6) S(13, 7) S(13, 8) S(13, 9)
S(14, 0) S(14, 1) S(14, 2) S(14, 3) S(14, 4) S(14, 5) S(14, 6) S(14, 7) S(14, 8) S(14, 9)
S(15, 0) S(15, 1) S(15, 2) S(15, 3) S(15, 4) S(15, 5) S(15, 6) S(15, 7) S(15, 8) S(15, 9)
S(16, 0) S(16, 1) S(16, 2) S(16, 3) S(16, 4) S(16, 5) S(16, 6) S(16, 7) S(16, 8) S(16, 9)
S(17, 0) S(17, 1) S(17, 2) S(17, 3) S(17, 4) S(17, 5) S(17, 6) S(17, 7) S(17, 8) S(17, 9)
S(18, 0) S(18, 1) S(18, 2) S(18, 3) S(18, 4) S(18, 5) S(18, 6) S(18, 7) S(18, 8) S(18, 9)
S(19, 0) S(19, 1) S(19, 2) S(19, 3) S(19, 4) S(19, 5) S(19, 6) S(19, 7) S(19, 8) S(19, 9)

int main(int argc, char** argv) {
  // clang-format on
  if (const char* marker = std::getenv(kChildVariable)) {
    std::printf("%s child out\n", marker);
    std::fprintf(stderr, "%s child err\n", marker);
    return 0;
  }
  testkit::test_main(argc, argv);
  return 0;
}
