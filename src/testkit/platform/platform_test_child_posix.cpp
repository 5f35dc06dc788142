// A stand-in child for the process tests: `platform_test_child MODE [ARG]`, one behaviour each.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(90);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all_stdin() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::_Exit(91);
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// The pattern "flood" writes, so the test can rebuild what each stream must hold.
char flood_byte(std::size_t index, int stream) {
  return static_cast<char>((index * 31 + static_cast<std::size_t>(stream) * 7) % 251);
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

int flood(std::size_t megabytes) {
  constexpr std::size_t kChunk = 4096;
  const std::size_t total = megabytes * 1024 * 1024;
  std::string block(kChunk, '\0');
  for (std::size_t done = 0; done < total; done += kChunk) {
    for (int stream = 1; stream <= 2; ++stream) {
      for (std::size_t i = 0; i < kChunk; ++i) block[i] = flood_byte(done + i, stream);
      write_fd(stream, block);
    }
  }
  return 0;
}

// Descriptors above 2 that this process holds (the directory stream's own excepted).
std::string open_descriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::_Exit(92);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) list += std::to_string(fd) + " ";
  }
  ::closedir(dir);
  return list;
}

std::string signal_state() {
  std::string ignored;
  std::string blocked;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += std::to_string(sig) + " ";
    }
    if (sigismember(&mask, sig) == 1) blocked += std::to_string(sig) + " ";
  }
  return "ignored: " + ignored + "\nblocked: " + blocked + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";

  if (mode == "copy") {
    write_fd(1, read_all_stdin());
  } else if (mode == "args") {
    std::string listing;
    for (int i = 2; i < argc; ++i) listing += std::string("[") + argv[i] + "]\n";
    write_fd(1, listing);
  } else if (mode == "count") {
    const std::string bytes = read_all_stdin();
    write_fd(1, std::to_string(bytes.size()) + " " + std::to_string(fnv1a(bytes)));
  } else if (mode == "exit") {
    return std::atoi(arg);
  } else if (mode == "stderr") {
    write_fd(2, arg);
  } else if (mode == "ff") {
    write_fd(1, "a\xFF" "b");
  } else if (mode == "flood") {
    return flood(static_cast<std::size_t>(std::atoi(arg)));
  } else if (mode == "close-stdin") {
    ::close(0);
    ::usleep(static_cast<useconds_t>(std::atoi(arg)) * 1000);
  } else if (mode == "env") {
    const char* value = std::getenv(arg);
    if (value == nullptr) return 1;
    write_fd(1, value);
  } else if (mode == "cwd") {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return 1;
    write_fd(1, buffer);
  } else if (mode == "signal") {
    ::raise(std::atoi(arg));
    return 0;  // reached only when the signal was ignored or blocked
  } else if (mode == "fds") {
    write_fd(1, std::string(arg) + "\n" + open_descriptors());
  } else if (mode == "signals") {
    write_fd(1, signal_state());
  } else if (mode == "sleep") {
    ::usleep(static_cast<useconds_t>(std::atoi(arg)) * 1000);
  } else {
    return 64;
  }
  return 0;
}
