// The C run-time keeps its own copy of the environment for getenv; _wputenv_s changes that copy
// and the system's block (which children inherit) together.
#include <stdlib.h>

#include <bit>

#include "testkit/platform/current_process.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/win32_text.h"

// After win32_text.h, which brings the windows.h types tlhelp32.h needs.
#include <tlhelp32.h>

namespace testkit {

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

namespace {

class ProcessSnapshot {
 public:
  explicit ProcessSnapshot(const std::string& context)
      : handle_(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {
    if (handle_ == INVALID_HANDLE_VALUE) throw OsError::last(context);
  }
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;
  ~ProcessSnapshot() { ::CloseHandle(handle_); }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

// Windows keeps no parent link beyond the id recorded at creation, listed in a process snapshot.
std::uint32_t parent_process_id() {
  const std::string context = "finding the parent process";
  const ProcessSnapshot snapshot(context);
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return static_cast<std::uint32_t>(entry.th32ParentProcessID);
  }
  throw OsError::from_code(ERROR_NOT_FOUND, context);
}

unsigned usable_cores() noexcept {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return 1;
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    throw OsError("InvalidInput", 0, "setting environment variable '" + name + "': invalid name");
  }
  // An empty value would remove the variable, so it goes to the system's block directly.
  const std::wstring wide_name = detail::widen(name);
  if (value && value->empty()) {
    if (::_wputenv_s(wide_name.c_str(), L"") != 0 ||
        !::SetEnvironmentVariableW(wide_name.c_str(), L"")) {
      throw OsError::last("setting environment variable " + name);
    }
    return;
  }
  const std::wstring wide_value = value ? detail::widen(*value) : std::wstring();
  if (::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) {
    throw OsError::from_code(ERROR_INVALID_PARAMETER, "setting environment variable " + name);
  }
}

}  // namespace testkit
