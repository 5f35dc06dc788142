/*
 * Works out which shell the host's tool runs commands in and builds a command line that starts kiv
 * there. Off Windows the shell is POSIX at once; on Windows it depends on a search for Git Bash
 * that reads the machine only through a ShellProbe, so a test can hand it an invented one.
 * kiv_command ties the halves together: it takes the executable's path, asks for the shell, and
 * has command_line quote the path by that shell's rules. Nothing is cached here, so each call
 * searches again.
 */
#include "kiv/delivery/tool_shell.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kiv/os/os.h"

namespace kiv {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Everything before the last path separator ("" when there is none).
std::string_view parent_of(std::string_view path) {
  const auto it = std::find_if(path.rbegin(), path.rend(), is_separator);
  // rend() - it counts the characters up to and including the separator, and the extra 1 drops it:
  // for C:\Git\cmd that is 7 - 1, giving C:\Git.
  return it == path.rend() ? std::string_view{} : path.substr(0, path.rend() - it - 1);
}

std::string_view base_name(std::string_view path) {
  const auto it = std::find_if(path.rbegin(), path.rend(), is_separator);
  // With no separator the offset is 0 and the whole path is the name.
  return path.substr(path.rend() - it);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    // Empty pieces are dropped, so ";;a;" gives just "a". The parts are views into the caller's
    // text, which must outlive them.
    if (!text.substr(0, at).empty()) parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::string> find_on_path(const ShellProbe& probe, std::string_view program) {
  const std::string path = probe.env("PATH").value_or("");
  const std::string extensions = probe.env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  for (std::string_view dir : split(path, ';')) {
    // The size check keeps a lone quote from counting as both ends. An entry of two quotes becomes
    // empty and is skipped below, since back() needs a character.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    // Extensions are tried inside each folder, so an earlier folder wins whatever its extension.
    for (const std::string_view extension : split(extensions, ';')) {
      std::string candidate(dir);
      // A doubled separator would mislead git_bash_found, whose parent_of removes just one per
      // call.
      if (!is_separator(candidate.back())) candidate += '\\';
      candidate.append(program).append(extension);
      if (probe.exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool is_posix_plain(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Unlike the POSIX set this one has the backslash, which PowerShell reads as an ordinary
// character, and lacks characters such as @ and the comma, which have a meaning there.
bool is_powershell_plain(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("_.:/\\-").find(c) != std::string_view::npos;
}

std::string posix_quoted(std::string_view program) {
  // all_of is true for an empty string, which unquoted would vanish from the line.
  if (!program.empty() && std::all_of(program.begin(), program.end(), is_posix_plain)) {
    return std::string(program);
  }
  std::string out = "'";
  for (const char c : program) {
    if (c == '\'') {
      // No escape works inside POSIX single quotes, so this closes the string, adds an escaped
      // quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// PowerShell takes the typographic single quotes for ' too; inside '...' each is doubled.
std::string powershell_quoted(std::string_view program) {
  // A leading dash would be read as an operator, not as a command's name.
  if (!program.empty() && program.front() != '-' &&
      std::all_of(program.begin(), program.end(), is_powershell_plain)) {
    return std::string(program);
  }
  static constexpr std::array<std::string_view, 5> kQuotes = {"'", "\u2018", "\u2019", "\u201a",
                                                              "\u201b"};
  std::string out = "& '";
  for (std::size_t at = 0; at < program.size();) {
    const auto quote = std::find_if(kQuotes.begin(), kQuotes.end(), [&](std::string_view q) {
      return program.substr(at, q.size()) == q;
    });
    // A typographic quote is three bytes in UTF-8 and must be doubled as a whole; other text is
    // copied byte by byte, which leaves its characters intact.
    const std::size_t length = quote == kQuotes.end() ? 1 : quote->size();
    const std::string_view piece = program.substr(at, length);
    out.append(piece);
    if (quote != kQuotes.end()) out.append(piece);
    at += length;
  }
  return out + "'";
}

bool file_exists(const std::string& path) {
  std::error_code error;
  // The path is UTF-8, hence u8path. With the error code, a failed lookup answers false instead of
  // throwing.
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), error);
}

}  // namespace

bool git_bash_found(const ShellProbe& probe) {
  if (const auto named = probe.env("CLAUDE_CODE_GIT_BASH_PATH"); named && !named->empty()) {
    const std::string name = lower_ascii(base_name(*named));
    const bool is_shell = name == "bash.exe" || name == "sh.exe" || name == "bash" || name == "sh";
    // A variable that fails either test does not end the search; the usual folders and PATH still
    // follow.
    if (is_shell && probe.exists(*named)) return true;
  }
  for (const char* usual :
       {"C:\\Program Files\\Git\\bin\\bash.exe", "C:\\Program Files (x86)\\Git\\bin\\bash.exe"}) {
    if (probe.exists(usual)) return true;
  }
  const auto git = find_on_path(probe, "git");
  if (!git) return false;
  // From E:\Git\cmd\git.exe the two steps up give E:\Git, then E:\Git\bin\bash.exe.
  const std::string bash = std::string(parent_of(parent_of(*git))) + "\\bin\\bash.exe";
  return probe.exists(bash);
}

ToolShell host_tool_shell() {
  if (!os::kIsWindows) return ToolShell::kPosix;
  const ShellProbe probe{[](const char* name) { return os::get_env(name); }, file_exists};
  return git_bash_found(probe) ? ToolShell::kPosix : ToolShell::kPowerShell;
}

std::string command_line(ToolShell shell, std::string_view program, std::string_view args) {
  std::string line =
      shell == ToolShell::kPowerShell ? powershell_quoted(program) : posix_quoted(program);
  // The arguments go in unquoted, so quoting any that need it is up to the caller.
  if (!args.empty()) line.append(" ").append(args);
  return line;
}

std::string kiv_command(std::string_view args) {
  std::string program = "kiv";  // when the system will not say where kiv is, PATH may know
  try {
    // The form install-hooks writes: forward slashes on Windows too, which every shell there takes.
    const std::u8string path = os::executable_path().generic_u8string();
    // A u8string does not convert to std::string, so its bytes are copied. If executable_path
    // throws, this is not reached and the bare name stays.
    program.assign(path.begin(), path.end());
  } catch (const std::system_error&) {
  }
  return command_line(host_tool_shell(), program, args);
}

}  // namespace kiv
