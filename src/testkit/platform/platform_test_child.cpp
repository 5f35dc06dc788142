/*
 * Carries out one mode of the test child: run() selects it by the first argument and works through
 * the stream, input and environment functions that each platform supplies. What it returns becomes
 * the exit code of the process. A mode not listed here is offered to run_platform_mode, and if
 * that has none either the result is 64.
 */
#include "platform_test_child.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace platform_test_child {
namespace {

// The pattern "flood" writes, so the test can rebuild what each stream must hold.
char flood_byte(std::size_t index, int stream) {
  // The values repeat every 251 bytes, which does not divide the 4096-byte block, so neighbouring
  // blocks differ and a lost one is noticed. The stream number shifts the pattern: index 0 gives 7
  // on stream 1 and 14 on stream 2.
  return static_cast<char>((index * 31 + static_cast<std::size_t>(stream) * 7) % 251);
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  // Reading each byte as unsigned char keeps values above 127 from being sign-extended into the
  // upper bits; the product wraps modulo 2^64.
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

// Both streams in alternating 4 KiB blocks.
int flood(std::size_t megabytes) {
  constexpr std::size_t kChunk = 4096;
  // A whole number of blocks: 1 megabyte makes 256 rounds, each writing one block to either
  // stream.
  const std::size_t total = megabytes * 1024 * 1024;
  std::string block(kChunk, '\0');
  for (std::size_t done = 0; done < total; done += kChunk) {
    for (int stream = 1; stream <= 2; ++stream) {
      for (std::size_t i = 0; i < kChunk; ++i) block[i] = flood_byte(done + i, stream);
      // Blocks once the pipe is full, so a parent that drains one stream to its end before the
      // other would leave both sides waiting.
      write_stream(stream, block);
    }
  }
  return 0;
}

void sleep_ms(const std::string& ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(ms.c_str(), nullptr, 10)));
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) return 64;
  const std::string_view mode = args[0];
  // A missing argument counts as empty, which the number parsers read as 0: "exit" alone returns
  // 0.
  const std::string arg = args.size() > 1 ? args[1] : "";

  if (mode == "copy") {
    write_stream(1, read_stdin());
  } else if (mode == "args") {
    std::string listing;
    // The brackets make empty arguments and spaces visible: "a b" and "" are listed as [a b] and
    // [].
    for (std::size_t i = 1; i < args.size(); ++i) listing += "[" + args[i] + "]\n";
    write_stream(1, listing);
  } else if (mode == "count") {
    const std::string bytes = read_stdin();
    write_stream(1, std::to_string(bytes.size()) + " " + std::to_string(fnv1a(bytes)));
  } else if (mode == "exit") {
    return std::atoi(arg.c_str());
  } else if (mode == "stderr") {
    write_stream(2, arg);
  } else if (mode == "ff") {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape. The byte 0xFF never occurs in valid UTF-8.
    write_stream(1,
                 "a\xFF"
                 "b");
  } else if (mode == "flood") {
    return flood(std::strtoul(arg.c_str(), nullptr, 10));
  } else if (mode == "close-stdin") {
    // The child stays alive for a while after closing its input, so the parent can meet the closed
    // pipe while the process still runs.
    close_stdin();
    sleep_ms(arg);
  } else if (mode == "env") {
    const std::optional<std::string> value = env_value(arg);
    // Exit code 1 tells an unset variable from an empty one, which exits with 0 and prints
    // nothing.
    if (!value) return 1;
    write_stream(1, *value);
  } else if (mode == "cwd") {
    std::error_code ec;
    const std::u8string cwd = std::filesystem::current_path(ec).u8string();
    if (ec) return 1;
    write_stream(1, std::string(cwd.begin(), cwd.end()));
  } else if (mode == "sleep") {
    sleep_ms(arg);
  } else {
    return run_platform_mode(mode, args).value_or(64);
  }
  return 0;
}

}  // namespace platform_test_child
