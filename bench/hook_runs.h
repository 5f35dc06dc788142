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
// same way, beside this build's floors). Timed as an installed copy, see installed().
std::string kiv_executable();

// A copy of `program` in a directory of its own, made as an install makes one. The page cache
// holds a file the linker has just written in a way that makes every start of it slower than a
// copy's (18% for kiv here, 15% for the smallest floor), so kiv and its floors run as copies.
std::string installed(const std::string& program);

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
