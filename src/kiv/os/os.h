#pragma once
// Everything kiv needs from the operating system, behind one seam: os_posix.cpp or os_win32.cpp.
// Failures are thrown as std::system_error carrying the platform's error code and a context.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::os {

using Pid = std::int64_t;

// The variable's value as UTF-8, or nullopt when it is not set.
std::optional<std::string> get_env(const char* name);

Pid current_pid();
// The process that started kiv (the shell or the host assistant).
Pid parent_pid();
// True while a process with that id exists (including ones we may not signal).
bool pid_alive(Pid pid);

// Creates or truncates `path` without following a symbolic link, writes every byte and flushes
// them to stable storage before closing, so a rename that follows never exposes a torn file.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Atomically puts `from` in place of `to`, replacing what `to` was.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates an empty marker file; never follows a symbolic link and never truncates an existing
// file. An existing marker is no error.
void create_marker(const std::filesystem::path& path);

// Local wall time of `t` as "HH:MM:SS ZONE", e.g. "14:03:59 CET".
std::string local_time_hms_zone(std::time_t t);

// Reads up to `capacity` bytes of standard input (binary); 0 means end of input.
std::size_t read_stdin(char* buffer, std::size_t capacity);
// Writes every byte to standard output (binary, unbuffered) or throws.
void write_stdout(std::string_view bytes);
// A reader that went away makes writes fail with an error instead of killing the process.
void ignore_broken_pipe();

// Absolute path of the running kiv executable.
std::filesystem::path executable_path();

// --- Process identity: who owns a session, and whether that process still runs. ---

// What the system tells about one running process.
struct ProcessFacts {
  Pid pid = 0;
  Pid parent = 0;  // 0 when it has none that can be seen
  // When it started, in the system's own unit (Linux: clock ticks since boot; Windows: the
  // creation FILETIME). With the pid it names the process, since pids are reused.
  std::uint64_t start_time = 0;
  std::string program;            // the executable's file name, e.g. "bash" or "cmd.exe"
  std::vector<std::string> args;  // its command line, program first; empty when unreadable
};

// nullopt when no such process runs (or the system will not say).
std::optional<ProcessFacts> process_facts(Pid pid);
// True while the process runs and, when `start_time` is not 0, started at that time: a pid
// that has been reused by a newer process reads as not alive. Zombies count as gone.
bool process_alive(Pid pid, std::uint64_t start_time);

}  // namespace kiv::os
