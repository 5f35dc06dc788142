// The Windows side of the test child: standard handles, UTF-16 arguments and environment, and
// the mode that lists the environment block in the order the child received it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "platform_test_child.h"
#include "testkit/platform/win32_text.h"

namespace platform_test_child {
namespace {

using testkit::detail::narrow;
using testkit::detail::widen;

// The names of the environment block in the order the child received them.
std::string environment_names() {
  std::string out;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one, so each step skips an
  // entry's length plus its terminator.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // The search starts at 1 because Windows keeps entries whose name itself begins with "=":
    // "=C:=C:\dir" yields the name "=C:".
    out += narrow(text.substr(0, text.find(L'=', 1))) + "\n";
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace

void write_stream(int stream, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      std::_Exit(90);
    }
    // Drops what this call accepted, so a partial write continues with the remaining bytes.
    bytes.remove_prefix(n);
  }
}

std::string read_stdin() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &n, nullptr)) {
      // A pipe whose writer has closed its end fails the read with this code, so it counts as
      // normal end of input.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return bytes;
      std::_Exit(91);
    }
    // A redirected file signals its end differently, by a successful read of 0 bytes.
    if (n == 0) return bytes;
    bytes.append(chunk, n);
  }
}

void close_stdin() { ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE)); }

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wide = widen(name);
  // Without a buffer the call returns the size needed, terminator included: 4 for the value "abc".
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    // Only this code counts as unset; another zero result is passed on as an empty value.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  // This time the result excludes the terminator, so "abc" shrinks from 4 characters to 3 and no
  // null is left at the end.
  value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return narrow(value);
}

std::optional<int> run_platform_mode(std::string_view mode, const std::vector<std::string>&) {
  if (mode == "env-names") {
    write_stream(1, environment_names());
    return 0;
  }
  return std::nullopt;
}

}  // namespace platform_test_child

// wmain receives the arguments as UTF-16, so characters outside the ANSI code page survive until
// narrow converts them.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(testkit::detail::narrow(argv[i]));
  return platform_test_child::run(args);
}
