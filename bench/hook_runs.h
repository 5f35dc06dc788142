#pragma once
// What the whole-process benchmarks of kiv share: the kiv they time, agents registered by it, the
// payload a host sends, and reading what a hook-check handed over.
#include <cstddef>
#include <filesystem>
#include <string>

#include "bench_home.h"
#include "process_timer.h"

namespace bench {

// The kiv under test: this build's, or the one $BENCH_KIV names (to time another build the
// same way, beside this build's floors).
std::string kiv_executable();

// 10,000 as "10,000".
std::string count_text(int n);

// What a host sends after a tool use: the ids first, then the tool's input and response.
std::string post_tool_use_payload(const std::string& session);

// How many messages a hook's output hands over.
std::size_t count_messages(const std::string& output);

// One agent registered by the tool itself.
struct Agent {
  std::string name;
  std::string session;
  std::filesystem::path perch;
  EnvOverrides env;
};
Agent register_agent(const BenchHome& home, const std::string& name);

}  // namespace bench
