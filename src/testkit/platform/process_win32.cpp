// Children through CreateProcessW. Only the child's three pipe ends are inheritable, and only
// for the one CreateProcessW that hands them over (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so
// children of concurrent callers never hold each other's pipes. A missing program fails
// CreateProcessW itself, so it surfaces as an OsError from spawn() and never as an exit code.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testkit/platform/native_file.h"
#include "testkit/platform/os_error.h"
#include "testkit/platform/process.h"
#include "testkit/platform/process_internal.h"
#include "testkit/platform/win32_text.h"

namespace testkit {

using detail::narrow;
using detail::NativeFile;
using detail::Pipe;
using detail::widen;

namespace {

HANDLE handle_of(const NativeFile& file) { return reinterpret_cast<HANDLE>(file.native()); }

Pipe make_pipe(const std::string& context) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 64 * 1024)) throw OsError::last(context);
  return Pipe{NativeFile::adopt(reinterpret_cast<std::intptr_t>(read_end)),
              NativeFile::adopt(reinterpret_cast<std::intptr_t>(write_end))};
}

class ProcThreadAttributes {
 public:
  ProcThreadAttributes(std::vector<HANDLE>& inherited, const std::string& context) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      throw OsError::last(context);
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      throw OsError::last(context);
    }
  }
  ProcThreadAttributes(const ProcThreadAttributes&) = delete;
  ProcThreadAttributes& operator=(const ProcThreadAttributes&) = delete;
  ~ProcThreadAttributes() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// One argument as CommandLineToArgvW and the C run-time read it back: backslashes are literal
// except before a double quote, where 2n of them stand for n and 2n+1 for n and a quote.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The program name is read without escapes up to its closing quote, which a Windows path
// cannot contain.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) {
    line += L' ';
    append_quoted(line, widen(arg));
  }
  return line;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::wstring_view env_name(std::wstring_view entry) {
  // The first character may be '=' in hidden entries such as "=C:=C:\dir".
  return entry.substr(0, entry.find(L'=', 1));
}

// Windows expects the block sorted by name, case-insensitively and without regard to locale.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  for (const std::string& entry : detail::merged_environment(inherited_environment(), overrides,
                                                             detail::EnvNames::kCaseInsensitive)) {
    entries.push_back(widen(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::wstring_view x = env_name(a);
    const std::wstring_view y = env_name(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';  // an empty environment still needs its two terminators
  block += L'\0';
  return block;
}

void make_inheritable(const NativeFile& file, bool inheritable, const std::string& context) {
  if (!::SetHandleInformation(handle_of(file), HANDLE_FLAG_INHERIT,
                              inheritable ? HANDLE_FLAG_INHERIT : 0)) {
    throw OsError::last(context);
  }
}

// Makes the ends inheritable for the duration of one CreateProcessW. Serialised as well, so
// that a CreateProcessW elsewhere in the process that passes no handle list, or a Windows
// layer that ignores it, still never sees another child's ends.
std::mutex& inheritance_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Collects one stream on its own thread, so the child never blocks on a full pipe that
// nobody reads while the other stream is being read.
class StreamReader {
 public:
  StreamReader(NativeFile& file, std::string& sink, std::string context)
      : thread_([this, &file, &sink, context = std::move(context)] {
          try {
            read_all(file, sink, context);
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    if (thread_.joinable()) thread_.join();
  }

  void finish() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

  // A stream already read to its end (by an earlier drain) is closed and adds nothing.
  static void read_all(NativeFile& file, std::string& sink, const std::string& context) {
    if (!file.is_open()) return;
    std::array<char, 64 * 1024> chunk{};
    while (const std::size_t n = file.read_some(chunk, context)) sink.append(chunk.data(), n);
    file.close_quietly();
  }

 private:
  std::exception_ptr error_;
  std::thread thread_;
};

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Child::Impl::~Impl() {
  input.close_quietly();
  output.close_quietly();
  error.close_quietly();
  if (process == NativeFile::kNone) return;
  if (!exit_code) {
    ::TerminateProcess(as_handle(process), 1);
    ::WaitForSingleObject(as_handle(process), INFINITE);
  }
  ::CloseHandle(as_handle(process));
}

Child Child::spawn(const Command& command) {
  detail::validate_command(command);
  auto impl = std::make_unique<Impl>();
  const std::wstring program = command.program.native();
  impl->program = narrow(program);
  const std::string context = "spawning " + impl->program;
  if (program.find(L'"') != std::wstring::npos) {
    throw OsError("InvalidInput", 0, context + ": the program path contains a double quote");
  }

  Pipe input = make_pipe(context);
  Pipe output = make_pipe(context);
  Pipe error = make_pipe(context);

  std::wstring line = command_line(program, command.args);
  std::wstring environment = environment_block(command.env_overrides);
  const std::optional<std::wstring> working_dir =
      command.working_dir ? std::optional<std::wstring>(command.working_dir->native())
                          : std::nullopt;

  std::vector<HANDLE> inherited = {handle_of(input.read_end), handle_of(output.write_end),
                                   handle_of(error.write_end)};
  ProcThreadAttributes attributes(inherited, context);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  {
    const std::lock_guard lock(inheritance_mutex());
    make_inheritable(input.read_end, true, context);
    make_inheritable(output.write_end, true, context);
    make_inheritable(error.write_end, true, context);
    const BOOL started = ::CreateProcessW(
        program.c_str(), line.data(), nullptr, nullptr, TRUE,
        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, environment.data(),
        working_dir ? working_dir->c_str() : nullptr, &startup.StartupInfo, &info);
    const DWORD err = ::GetLastError();
    // The parent's copies of the child's ends go now: each stream ends when the child's does.
    input.read_end.close_quietly();
    output.write_end.close_quietly();
    error.write_end.close_quietly();
    if (!started) throw OsError::from_code(static_cast<int>(err), context);
  }
  ::CloseHandle(info.hThread);
  impl->process = reinterpret_cast<std::intptr_t>(info.hProcess);
  impl->pid = static_cast<std::int64_t>(info.dwProcessId);
  impl->keep_parent_ends(input, output, error);
  return Child(std::move(impl));
}

ChildOutput Child::Impl::drain_streams(const std::string& context) {
  ChildOutput result;
  StreamReader error_reader(error, result.err, context);
  try {
    StreamReader::read_all(output, result.out, context);
  } catch (...) {
    // The child goes, so its stderr ends and the reader thread can be joined.
    ::TerminateProcess(as_handle(process), 1);
    throw;
  }
  error_reader.finish();
  return result;
}

int Child::Impl::wait_for_exit() {
  const std::string context = "waiting for " + program;
  if (::WaitForSingleObject(as_handle(process), INFINITE) != WAIT_OBJECT_0) {
    throw OsError::last(context);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(process), &code)) throw OsError::last(context);
  return static_cast<int>(code);
}

}  // namespace testkit
