/*
 * Checks the Git Bash search and the quoting of command lines without touching the real machine.
 * The search cases each describe a Windows machine as a map of variables and a set of files, turn
 * it into a ShellProbe and compare the answer of git_bash_found. The quoting cases call
 * command_line directly with a shell and a program path, and compare the full line. Both are
 * tables, so a new rule is covered by adding a row, and a failure prints the row's description or
 * path.
 */
#include "kiv/delivery/tool_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace kiv {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A Windows machine as the host's search sees it: its variables and files (names match whatever
// their case, as on NTFS).
struct Machine {
  // Names are compared exactly, so a row must spell them as the search does. One left out reads as
  // unset: without PATHEXT the search falls back to its default extensions.
  std::map<std::string, std::string> env;
  // Write these in lower case: the probe lowers the path it is asked for, not the entries, so an
  // entry with a capital would never match. Slashes are not folded either, so they must be the
  // ones the search produces.
  std::set<std::string> files;

  // Both functions hold a pointer to this machine, which must outlive the probe.
  ShellProbe probe() const {
    return {[this](const char* name) -> std::optional<std::string> {
              const auto it = env.find(name);
              // Unset is nullopt, not an empty string, because the search's value_or defaults
              // depend on the difference.
              if (it == env.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& path) { return files.count(lower(path)) > 0; }};
  }
};

// Each row runs the whole search, so a row that expects false must leave every later step without
// a bash as well, and one that expects true may succeed at any step.
TEST(ToolShellTest, FindsGitBashWhereTheHostLooks) {
  struct Case {
    const char* what = "";
    Machine machine;
    bool found = false;
  };
  // In the row with the quoted PATH entry, the quotes are stripped and the trailing backslash is
  // kept without adding another. That gives E:\My Git\cmd\git.exe, and two folders up E:\My Git,
  // where bin\bash.exe is listed. In the last row the search stops at the git in E:\Old, although
  // the one in E:\Git has a bash.
  const Case cases[] = {
      {"nothing installed", {{{"PATH", "C:\\Windows\\system32"}}, {}}, false},
      {"the variable names an existing bash.exe",
       {{{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\tools\\bash.exe"}}, {"d:\\tools\\bash.exe"}},
       true},
      {"its file name in any case",
       {{{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\tools\\BASH.EXE"}}, {"d:\\tools\\bash.exe"}},
       true},
      {"sh with forward slashes",
       {{{"CLAUDE_CODE_GIT_BASH_PATH", "D:/msys/usr/bin/sh"}}, {"d:/msys/usr/bin/sh"}},
       true},
      {"a shell that is not bash or sh",
       {{{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\tools\\zsh.exe"}}, {"d:\\tools\\zsh.exe"}},
       false},
      {"the variable names a missing file",
       {{{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\bash.exe"}}, {}},
       false},
      {"a missing named file, Git in its usual folder",
       {{{"CLAUDE_CODE_GIT_BASH_PATH", "D:\\bash.exe"}}, {"c:\\program files\\git\\bin\\bash.exe"}},
       true},
      {"Git in the 32-bit program folder",
       {{}, {"c:\\program files (x86)\\git\\bin\\bash.exe"}},
       true},
      {"git on PATH, bash in the folder above",
       {{{"PATH", "C:\\Windows;E:\\Git\\cmd"}},
        {"e:\\git\\cmd\\git.exe", "e:\\git\\bin\\bash.exe"}},
       true},
      {"git on PATH without bash beside it",
       {{{"PATH", "E:\\Git\\cmd"}}, {"e:\\git\\cmd\\git.exe", "e:\\git\\cmd\\bash.exe"}},
       false},
      {"a PATH entry in quotes with a trailing backslash",
       {{{"PATH", "\"E:\\My Git\\cmd\\\""}},
        {"e:\\my git\\cmd\\git.exe", "e:\\my git\\bin\\bash.exe"}},
       true},
      {"git found by PATHEXT",
       {{{"PATH", "E:\\Git\\cmd"}, {"PATHEXT", ".CMD"}},
        {"e:\\git\\cmd\\git.cmd", "e:\\git\\bin\\bash.exe"}},
       true},
      {"git.exe left out by PATHEXT",
       {{{"PATH", "E:\\Git\\cmd"}, {"PATHEXT", ".BAT"}},
        {"e:\\git\\cmd\\git.exe", "e:\\git\\bin\\bash.exe"}},
       false},
      {"only the first git on PATH counts",
       {{{"PATH", "E:\\Old\\cmd;E:\\Git\\cmd"}},
        {"e:\\old\\cmd\\git.exe", "e:\\git\\cmd\\git.exe", "e:\\git\\bin\\bash.exe"}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(git_bash_found(c.machine.probe()), c.found) << c.what;
}

// The arguments contain <to>, which either shell would treat specially, and must come out
// unchanged: only the program is quoted.
TEST(ToolShellTest, QuotesTheProgramOnlyWhenTheShellNeedsIt) {
  struct Case {
    ToolShell shell = ToolShell::kPosix;
    std::string program;
    std::string line;
  };
  // The same path can differ by shell: C:\Tools\kiv.exe is bare for PowerShell but quoted for
  // POSIX, where an unquoted backslash would be eaten. The typographic apostrophe must be doubled
  // like the plain one.
  const Case cases[] = {
      {ToolShell::kPosix, "/usr/local/bin/kiv", "/usr/local/bin/kiv deliver <to> a"},
      {ToolShell::kPosix, "/opt/kiv-1.2/bin/kiv", "/opt/kiv-1.2/bin/kiv deliver <to> a"},
      {ToolShell::kPosix, "/home/a b/kiv", "'/home/a b/kiv' deliver <to> a"},
      {ToolShell::kPosix, "/home/it's/kiv", "'/home/it'\\''s/kiv' deliver <to> a"},
      {ToolShell::kPosix, "/home/$USER/`x`/kiv", "'/home/$USER/`x`/kiv' deliver <to> a"},
      {ToolShell::kPosix, "/home/*/kiv", "'/home/*/kiv' deliver <to> a"},
      {ToolShell::kPosix, "C:/Program Files/kiv tool/kiv.exe",
       "'C:/Program Files/kiv tool/kiv.exe' deliver <to> a"},
      {ToolShell::kPosix, "C:\\Tools\\kiv.exe", "'C:\\Tools\\kiv.exe' deliver <to> a"},
      {ToolShell::kPowerShell, "C:/Tools/kiv.exe", "C:/Tools/kiv.exe deliver <to> a"},
      {ToolShell::kPowerShell, "C:\\Tools\\kiv.exe", "C:\\Tools\\kiv.exe deliver <to> a"},
      {ToolShell::kPowerShell, "C:/Program Files/kiv tool/kiv.exe",
       "& 'C:/Program Files/kiv tool/kiv.exe' deliver <to> a"},
      {ToolShell::kPowerShell, "C:/Program Files (x86)/kiv.exe",
       "& 'C:/Program Files (x86)/kiv.exe' deliver <to> a"},
      {ToolShell::kPowerShell, "C:/it's/kiv.exe", "& 'C:/it''s/kiv.exe' deliver <to> a"},
      {ToolShell::kPowerShell, "C:/it\u2019s/kiv.exe",
       "& 'C:/it\u2019\u2019s/kiv.exe' deliver <to> a"},
      {ToolShell::kPowerShell, "C:/$env:x/a`b/kiv.exe", "& 'C:/$env:x/a`b/kiv.exe' deliver <to> a"},
      {ToolShell::kPowerShell, "C:/a;b/kiv.exe", "& 'C:/a;b/kiv.exe' deliver <to> a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_line(c.shell, c.program, "deliver <to> a"), c.line) << c.program;
  }
  // With no arguments the line must end at the program, without a trailing space, and the call
  // operator is still needed.
  EXPECT_EQ(command_line(ToolShell::kPowerShell, "C:/a b/kiv.exe", ""), "& 'C:/a b/kiv.exe'");
  EXPECT_EQ(command_line(ToolShell::kPosix, "/bin/kiv", ""), "/bin/kiv");
}

}  // namespace
}  // namespace kiv
