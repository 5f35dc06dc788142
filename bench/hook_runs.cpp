/*
 * Supplies the whole-process benchmarks with programs to run, agents to run them for and a reading
 * of their output. Programs are copied once and then run from the copy, including the kiv that
 * registers each agent.
 */
#include "hook_runs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "testkit/platform/tempdir.h"

namespace bench {

std::string kiv_executable() {
  const char* other = std::getenv("BENCH_KIV");
  return installed(other != nullptr && *other != '\0' ? other : KIV_EXECUTABLE);
}

std::string installed(const std::string& program) {
  namespace fs = std::filesystem;
  static const testkit::TempDir dir = testkit::TempDir::create();
  static std::map<std::string, std::string> copies;
  // This lookup adds the entry before the size is read below, so the first program is numbered 1.
  // If copying throws, the entry stays empty and the next call tries again.
  auto& copy = copies[program];
  if (copy.empty()) {
    // Numbered: two builds' kiv keep their own copies.
    const fs::path to =
        dir.path() / fmt::format("{}-{}", copies.size(), fs::path(program).filename().string());
    fs::copy_file(program, to);
    copy = to.string();
  }
  return copy;
}

std::string count_text(int n) {
  if (n >= 1000000) return fmt::format("{},{:03},{:03}", n / 1000000, n / 1000 % 1000, n % 1000);
  // Four-digit numbers stay unseparated: 1000 gives "1000", while 30000 gives "30,000".
  return n >= 10000 ? fmt::format("{},{:03}", n / 1000, n % 1000) : std::to_string(n);
}

std::string post_tool_use_payload(const std::string& session) {
  return fmt::format(
      R"({{"session_id":"{}","transcript_path":"/home/user/.claude/projects/p/{}.jsonl",)"
      R"("cwd":"/home/user/project","hook_event_name":"PostToolUse","tool_name":"Bash",)"
      R"("tool_input":{{"command":"ls -la","description":"List files"}},)"
      R"("tool_response":{{"stdout":"{}","stderr":"","interrupted":false}}}})",
      session, session, std::string(800, 'x'));
}

std::size_t count_messages(const std::string& output) {
  std::size_t count = 0;
  // The space after the tag name keeps longer names with the same beginning from counting.
  for (std::size_t at = output.find("<message "); at != std::string::npos;
       at = output.find("<message ", at + 1)) {
    ++count;
  }
  return count;
}

Agent register_agent(const BenchHome& home, const std::string& name) {
  Agent agent{name, "session-of-" + name, home.kivery().dir() / name, {}};
  agent.env = home.env(agent.session);
  // Throws when registration exits non-zero, so a returned agent has been registered.
  Command(kiv_executable(), {"register", name}, agent.env).run();
  return agent;
}

}  // namespace bench
