#pragma once
// Everything kiv needs from the operating system, behind one seam: os_posix.cpp or os_win32.cpp.
// Failures are thrown as std::system_error carrying the platform's error code and a context.
#include <chrono>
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

// True in the Windows build, for what kiv tells others that differs there.
#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// The variable's value as UTF-8, or nullopt when it is not set.
std::optional<std::string> get_env(const char* name);

Pid current_pid();
// The process that started kiv (the shell or the host assistant).
Pid parent_pid();
// True while a process with that id exists (including ones we may not signal).
bool pid_alive(Pid pid);

// Creates (owner-only) or truncates `path` without following a symbolic link, writes every byte and
// flushes them to stable storage before closing, so a rename that follows never exposes a torn
// file.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Atomically puts `from` in place of `to`, replacing what `to` was.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives `path` (never through a link) the owner and group of `like`, where they differ and the
// system lets kiv change them: root editing a file in another user's home. Nothing on Windows.
void copy_owner(const std::filesystem::path& like, const std::filesystem::path& path);
// Maps `bytes` of heap now, so the allocations that follow, up to that much, take no page fault:
// called before a lock other processes wait for, whose holder would otherwise fault in fresh
// pages while they wait. False, doing nothing, where the allocator gives no such control
// (Windows, a sanitizer's allocator).
bool prefault_heap(std::size_t bytes);
// Creates an empty owner-only marker file; never follows a symbolic link and never truncates an
// existing file. An existing marker is no error.
void create_marker(const std::filesystem::path& path);

// --- kiv's private storage: its directories 0700 and files 0600 whatever the umask, links at
// its own names never followed. On Windows "only its owner" is a protected DACL granting the
// current user alone full control, and there are no mode bits (mode reads 0).

// What kiv must know about one of its paths before it trusts it.
struct PathFacts {
  bool exists = false;
  bool is_link = false;  // only seen when links are not followed
  bool is_directory = false;
  bool is_regular = false;
  bool owned_by_user = true;  // owned by the user kiv runs as
  // Who owns it, for messages when that is another user: "uid 1000" (POSIX), the owner's SID
  // (Windows). Empty when the user owns it.
  std::string owner_text;
  // Its permission bits for messages, e.g. "0775" (POSIX); empty on Windows, which has none.
  std::string mode_text;
  bool open_to_others = false;  // group or others may use it (POSIX) or change it (Windows)
  bool shared_by_all = false;   // sticky and writable by everyone, such as /tmp (POSIX)
  // Others may add or remove names in it: group or others may write (POSIX); its DACL lets
  // anyone but the user, SYSTEM or the Administrators change it (Windows).
  bool writable_by_others = false;
  // Its owner is the user, or one that could change anything of the user's anyway: root
  // (POSIX), SYSTEM or the Administrators (Windows). Of a link itself when links are not
  // followed.
  bool owned_by_user_or_root = true;
};
// Facts of `path`; with `follow_link` false, of a link at `path` itself. A missing path (or a
// missing parent) gives exists = false; other failures throw.
PathFacts inspect_path(const std::filesystem::path& path, bool follow_link);
// Makes `path` a directory only its owner may use; its parent must exist. False when something
// already exists at `path` (left as it is).
bool create_private_dir(const std::filesystem::path& path);
// Takes every permission of group and others away from the directory at `path` (links followed:
// the caller has looked at what `path` is). Nothing to do on Windows.
void restrict_to_owner(const std::filesystem::path& path);
// Creates an empty file only its owner may read or write, unless something exists at `path`
// (then nothing changes). Never follows a link.
void create_private_file(const std::filesystem::path& path);

// An exclusive lock on a file kept for it (made owner-only when absent, never through a link),
// held until the object goes. The system drops it when the process dies, so a killed holder
// never leaves it taken.
class FileLock {
 public:
  // Waits up to `wait` for the lock; nullopt when another process held it all that time.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds wait);
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

struct OwnFile {
  std::string bytes;
  bool owned_by_user = true;
};
// The bytes of the regular file at `path`, never through a link at `path`; nullopt when it is
// absent, a link, no regular file or unreadable. Ownership comes from the open file itself.
// At most `max_bytes` are read, so a huge file costs no more than the caller allows.
// Both platforms read through os::FileReader (file_reader.cpp).
std::optional<OwnFile> read_file_no_follow(const std::filesystem::path& path,
                                           std::size_t max_bytes = SIZE_MAX);

// Local wall time of `t` as "HH:MM:SS ZONE", e.g. "14:03:59 CET".
std::string local_time_hms_zone(std::time_t t);

// Reads up to `capacity` bytes of standard input (binary); 0 means end of input.
std::size_t read_stdin(char* buffer, std::size_t capacity);
// Writes every byte to standard output (binary, unbuffered) or throws.
void write_stdout(std::string_view bytes);
// True when standard output is a terminal (a console on Windows), where control bytes act.
bool stdout_is_terminal();
// False when writing `bytes` to standard output could block: a pipe whose reader has stopped
// reading, with no room left for them (a pipe is grown to fit first where the system lets it).
// Other kinds of output are taken to take them.
bool stdout_takes_without_blocking(std::size_t bytes);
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
