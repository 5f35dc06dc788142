// The Windows stand-in child for the process tests: `platform_test_child MODE [ARG...]`, with
// the modes of the POSIX child that make sense on Windows plus the ones only Windows needs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "testkit/platform/win32_text.h"

namespace {

using testkit::detail::narrow;
using testkit::detail::widen;

void write_handle(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      std::_Exit(90);
    }
    bytes.remove_prefix(n);
  }
}

std::string read_all_stdin() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return bytes;
      std::_Exit(91);
    }
    if (n == 0) return bytes;
    bytes.append(chunk, n);
  }
}

// The same pattern as the POSIX child's "flood", so one expectation serves both.
char flood_byte(std::size_t index, int stream) {
  return static_cast<char>((index * 31 + static_cast<std::size_t>(stream) * 7) % 251);
}

int flood(std::size_t megabytes) {
  constexpr std::size_t kChunk = 4096;
  const std::size_t total = megabytes * 1024 * 1024;
  std::string block(kChunk, '\0');
  for (std::size_t done = 0; done < total; done += kChunk) {
    for (int stream = 1; stream <= 2; ++stream) {
      for (std::size_t i = 0; i < kChunk; ++i) block[i] = flood_byte(done + i, stream);
      write_handle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, block);
    }
  }
  return 0;
}

// Each argument after the mode as the C run-time parsed it, one per line, in brackets.
std::string arguments(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 2; i < argc; ++i) {
    out += '[';
    out += narrow(argv[i]);
    out += "]\n";
  }
  return out;
}

// The names of the environment block in the order the child received them.
std::string environment_names() {
  std::string out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    out += narrow(text.substr(0, text.find(L'=', 1))) + "\n";
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::string env_value(const std::wstring& name, bool& found) {
  const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  found = size != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), size));
  return narrow(value);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const std::wstring_view mode = argv[1];
  const std::wstring arg = argc > 2 ? argv[2] : L"";

  if (mode == L"copy") {
    write_handle(STD_OUTPUT_HANDLE, read_all_stdin());
  } else if (mode == L"exit") {
    return std::wcstol(arg.c_str(), nullptr, 10);
  } else if (mode == L"stderr") {
    write_handle(STD_ERROR_HANDLE, narrow(arg));
  } else if (mode == L"ff") {
    write_handle(STD_OUTPUT_HANDLE, "a\xFF" "b");
  } else if (mode == L"flood") {
    return flood(static_cast<std::size_t>(std::wcstoul(arg.c_str(), nullptr, 10)));
  } else if (mode == L"args") {
    write_handle(STD_OUTPUT_HANDLE, arguments(argc, argv));
  } else if (mode == L"env") {
    bool found = false;
    const std::string value = env_value(arg, found);
    if (!found) return 1;
    write_handle(STD_OUTPUT_HANDLE, value);
  } else if (mode == L"env-names") {
    write_handle(STD_OUTPUT_HANDLE, environment_names());
  } else if (mode == L"cwd") {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    if (n == 0) return 1;
    write_handle(STD_OUTPUT_HANDLE, narrow(std::wstring_view(buffer, n)));
  } else if (mode == L"sleep") {
    ::Sleep(static_cast<DWORD>(std::wcstoul(arg.c_str(), nullptr, 10)));
  } else {
    return 64;
  }
  return 0;
}
