// Windows side of the platform seam: wide-character Win32 calls, UTF-8 at the edges, the same
// bytes on disk as on POSIX.
#include "kiv/os/os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// tlhelp32.h needs the types windows.h declares.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kiv/os/owner_only_win32.h"
#include "kiv/os/win32_support.h"

namespace kiv::os {
namespace {

using win32::display;
using win32::Handle;
using win32::narrow;
using win32::throw_last_error;
using win32::widen;

DWORD chunk_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

void write_all(HANDLE h, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk_size(bytes.size()), &written, nullptr)) {
      throw_last_error(context);
    }
    bytes.remove_prefix(written);
  }
}

// A symbolic link at `path` is opened itself, never its target. A file it creates is for its
// owner only.
Handle open_for_writing(const std::filesystem::path& path, DWORD disposition,
                        const std::string& context) {
  win32::OwnerOnlySecurity security(win32::OwnerOnlySecurity::Kind::kFile);
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         security.attributes(), disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throw_last_error(context);
  return h;
}

// The C run-time opens the standard streams in text mode, which writes "\n" as "\r\n" and stops
// reading at a ^Z; kiv's input and output are bytes, the same as on POSIX, from the start.
const bool kBinaryStandardStreams = [] {
  for (FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
  return true;
}();

}  // namespace

std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

Pid parent_pid() {
  const auto self = process_facts(current_pid());
  return self ? self->parent : 0;
}

bool pid_alive(Pid pid) { return process_alive(pid, 0); }

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const std::string context = "writing " + display(path);
  Handle h = open_for_writing(path, CREATE_ALWAYS, context);
  write_all(h.get(), bytes, context);
  if (!::FlushFileBuffers(h.get())) throw_last_error(context);
  h.close_checked(context);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_last_error("replacing " + display(to));
  }
}

void copy_owner(const std::filesystem::path&, const std::filesystem::path&) {}

bool prefault_heap(std::size_t /*bytes*/) { return false; }

void create_marker(const std::filesystem::path& path) {
  const std::string context = "creating " + display(path);
  Handle h = open_for_writing(path, OPEN_ALWAYS, context);
  h.close_checked(context);
}

// --- Private storage: owner-only DACLs (owner_only_win32.cpp). Links (reparse points) at kiv's
// own names are seen and refused.

PathFacts inspect_path(const std::filesystem::path& path, bool follow_link) {
  std::error_code ec;
  const auto status =
      follow_link ? std::filesystem::status(path, ec) : std::filesystem::symlink_status(path, ec);
  PathFacts facts;
  if (ec || !std::filesystem::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return facts;
    throw std::system_error(ec, "inspecting " + display(path));
  }
  facts.exists = true;
  facts.is_link = std::filesystem::is_symlink(status);
  facts.is_directory = std::filesystem::is_directory(status);
  facts.is_regular = std::filesystem::is_regular_file(status);
  if (!facts.is_link) {
    facts.owned_by_user = win32::owned_by_current_user(path);
    if (!facts.owned_by_user) facts.owner_text = win32::owner_text(path);
    facts.open_to_others = win32::writable_by_others(path);
    // Without mode bits, "others may add names here" is the same DACL judgement.
    facts.writable_by_others = facts.open_to_others;
    facts.owned_by_user_or_root =
        facts.owned_by_user || win32::owned_by_user_or_system(path, /*of_link=*/false);
  } else {
    // Of the link itself, never of what it names: who made it decides whether it is followed.
    facts.owned_by_user_or_root = win32::owned_by_user_or_system(path, /*of_link=*/true);
    if (!facts.owned_by_user_or_root) facts.owner_text = win32::link_owner_text(path);
  }
  return facts;
}

bool create_private_dir(const std::filesystem::path& path) {
  return win32::create_owner_only_directory(path);
}

void restrict_to_owner(const std::filesystem::path& path) { win32::make_owner_only(path); }

void create_private_file(const std::filesystem::path& path) {
  const std::string context = "creating " + display(path);
  win32::OwnerOnlySecurity security(win32::OwnerOnlySecurity::Kind::kFile);
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         security.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    if (::GetLastError() == ERROR_FILE_EXISTS) return;
    throw_last_error(context);
  }
  h.close_checked(context);
}

std::string local_time_hms_zone(std::time_t t) {
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) {
    throw std::system_error(EINVAL, std::generic_category(), "reading the local time");
  }
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  const std::wstring_view name =
      which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightName : zone.StandardName;
  std::string result(text, n);
  const std::wstring_view trimmed = name.substr(0, name.find(L'\0'));
  if (!trimmed.empty()) {
    result += ' ';
    result += narrow(trimmed);
  }
  return result;
}

std::size_t read_stdin(char* buffer, std::size_t capacity) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;  // no standard input at all
  DWORD got = 0;
  if (!::ReadFile(input, buffer, chunk_size(capacity), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer closed its end of the pipe: end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_INVALID_HANDLE) return 0;
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "reading standard input");
  }
  return got;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return output != nullptr && output != INVALID_HANDLE_VALUE && ::GetConsoleMode(output, &mode);
}

bool stdout_takes_without_blocking(std::size_t /*bytes*/) { return true; }

void write_stdout(std::string_view bytes) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(),
                            "writing standard output");
  }
  write_all(output, bytes, "writing standard output");
}

// Windows has no SIGPIPE: a write to a closed pipe already fails with ERROR_NO_DATA.
void ignore_broken_pipe() {}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw_last_error("finding the kiv executable");
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// --- Process identity (the process snapshot, and handles to the processes) ---------------

namespace {

bool valid_pid(Pid pid) { return pid > 0 && pid <= std::numeric_limits<DWORD>::max(); }

std::uint64_t ticks_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The creation time of an open process, 0 when the system will not say.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return ticks_of(created);
}

}  // namespace

// The snapshot gives parent and executable name. Another process's command line is not
// offered by every system (Wine refuses it), so `args` stays empty and callers judge by name.
std::optional<ProcessFacts> process_facts(Pid pid) {
  if (!valid_pid(pid)) return std::nullopt;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID != static_cast<DWORD>(pid)) continue;
    ProcessFacts facts;
    facts.pid = pid;
    facts.parent = static_cast<Pid>(entry.th32ParentProcessID);
    facts.program = narrow(entry.szExeFile);
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process.valid()) facts.start_time = creation_time(process.get());
    return facts;
  }
  return std::nullopt;
}

// A pid alone says little on Windows, where ids come back soon: the handle tells whether the
// process has exited (it stays openable while anyone holds a handle to it), and its creation
// time whether it is still the one recorded.
bool process_alive(Pid pid, std::uint64_t start_time) {
  if (!valid_pid(pid)) return false;
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid)));
  // A process we may not open still exists, though which one it is cannot be told.
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
  return start_time == 0 || creation_time(process.get()) == start_time;
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
  const std::string context = "locking " + display(path);
  win32::OwnerOnlySecurity security(win32::OwnerOnlySecurity::Kind::kFile);
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         security.attributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throw_last_error(context);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      break;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) throw_last_error(context);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h.release()));
}

FileLock::~FileLock() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace kiv::os
