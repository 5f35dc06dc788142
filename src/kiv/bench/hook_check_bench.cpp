// Prints how long `kiv hook-check` takes with nothing waiting and a warm session cache, beside a
// minimal C program that only opens the same spool and counts its pending rows. Both run as
// child processes, interleaved, so machine load falls on both alike.
//
//   kiv_hook_check_bench [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "testkit/platform/process.h"
#include "testkit/platform/tempdir.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

double run_ms(const std::string& program, const std::vector<std::string>& args, const Env& env,
              const std::string& input) {
  const auto start = std::chrono::steady_clock::now();
  auto child = testkit::Child::spawn({program, args, env, std::nullopt});
  child.write_input(input);
  child.close_input();
  child.drain();
  if (const int code = child.wait(); code != 0) {
    throw std::runtime_error(fmt::format("{} exited with {}", program, code));
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double mean;
  double median;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size()),
          samples[samples.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const auto home = testkit::TempDir::create();
  const Env env{{"HOME", home.path().string()},
                {"USERPROFILE", home.path().string()},
                {"QEL_HOME", (home.path() / ".qel").string()},
                {"KIV_SESSION_ID", "bench-session"}};
  const std::string spool = (home.path() / ".qel" / "kivery" / "bench-agent" / "spool.db").string();
  const std::string payload = "{\"session_id\":\"bench-session\",\"hook_event_name\":\"PostToolUse\"}";

  // One message delivered and handed over: the spool exists, the cache is warm, nothing waits.
  run_ms(KIV_EXECUTABLE, {"register", "bench-agent"}, env, "");
  run_ms(KIV_EXECUTABLE, {"deliver", "bench-agent", "bench-sender"}, env, "hello");
  run_ms(KIV_EXECUTABLE, {"hook-check"}, env, payload);

  std::vector<double> kiv;
  std::vector<double> reference;
  for (int i = 0; i < runs + 20; ++i) {
    const double k = run_ms(KIV_EXECUTABLE, {"hook-check"}, env, payload);
    const double r = run_ms(SPOOL_COUNT_REFERENCE, {spool}, env, "");
    if (i < 20) continue;  // warm-up
    kiv.push_back(k);
    reference.push_back(r);
  }
  const Figures k = figures(kiv);
  const Figures r = figures(reference);
  fmt::print("runs: {}\n", runs);
  fmt::print("kiv hook-check (nothing waiting, warm cache): mean {:.3f} ms, median {:.3f} ms\n", k.mean, k.median);
  fmt::print("C reference (open spool, count pending):      mean {:.3f} ms, median {:.3f} ms\n", r.mean, r.median);
  fmt::print("ratio: mean {:.2f}x, median {:.2f}x (goal: within 1.5x)\n", k.mean / r.mean, k.median / r.median);
  return 0;
}
