#include "kiv/sessions/session_owner.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "kiv/base/kiv_program.h"

namespace kiv {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "C:\tools\Kiv.EXE" and "/usr/bin/kiv" both give "kiv".
std::string program_stem(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::string name = lower(path);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

enum class Dialect { kPosix, kCmd };

std::optional<Dialect> shell_dialect(std::string_view program) {
  static constexpr std::array<std::string_view, 7> kPosixShells = {"sh",  "bash", "dash", "zsh",
                                                                   "ksh", "mksh", "ash"};
  const std::string name = program_stem(program);
  if (name == "cmd") return Dialect::kCmd;
  if (std::find(kPosixShells.begin(), kPosixShells.end(), name) != kPosixShells.end()) {
    return Dialect::kPosix;
  }
  return std::nullopt;
}

// The command string the shell was given (`sh -c STRING`, `cmd /c STRING`); nullopt for an
// interactive shell or one running a script file.
std::optional<std::string> command_string(const std::vector<std::string>& args, Dialect dialect) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (dialect == Dialect::kCmd) {
      const std::string option = lower(arg);
      if (option == "/k") return std::nullopt;
      if (option != "/c") continue;
      std::string command;
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        if (!command.empty()) command += ' ';
        command += args[j];
      }
      return command;
    }
    if (arg == "-o" || arg == "+o") {
      ++i;  // the option's name
      continue;
    }
    if (arg.starts_with("--") && arg.size() > 2) continue;  // --norc, --login
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) return std::nullopt;
    if (arg[0] == '-' && arg.find('c') != std::string::npos) {
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Splits a command string into simple commands, each a list of words with quotes removed.
// nullopt when the string holds what cannot be judged without running it: substitutions,
// subshells and groups, an unterminated quote.
std::optional<std::vector<std::vector<std::string>>> simple_commands(std::string_view text,
                                                                     Dialect dialect) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  const auto end_word = [&] {
    if (in_word) commands.back().push_back(word);
    word.clear();
    in_word = false;
  };
  const char escape = dialect == Dialect::kPosix ? '\\' : '^';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == escape && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (c == '\'' && dialect == Dialect::kPosix) {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word += text.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (dialect == Dialect::kPosix && (text[j] == '`' || text.substr(j, 2) == "$(")) {
          return std::nullopt;
        }
        if (dialect == Dialect::kPosix && text[j] == '\\' && j + 1 < text.size()) ++j;
        word += text[j];
      }
      if (j == text.size()) return std::nullopt;
      in_word = true;
      i = j;
    } else if (c == '`' || c == '(' || c == ')' || c == '{' || c == '}' ||
               (c == '$' && i + 1 < text.size() && text[i + 1] == '(')) {
      return std::nullopt;
    } else if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r') {
      end_word();
      if (!commands.back().empty()) commands.emplace_back();
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  if (commands.back().empty()) commands.pop_back();
  return commands;
}

bool is_assignment(const std::string& word) {
  const std::size_t eq = word.find('=');
  return eq != std::string::npos && eq > 0 && word.find('/') > eq;
}

// Programs that run the command after their own arguments, in their place (env, nice, nohup)
// or as its parent until it ends (timeout), and do nothing else: `env K=V kiv`, `nice -n 5 kiv`,
// `timeout 5 kiv`. Given the wrapper's word at `at`, the index of the wrapped command's first
// word; nullopt when `words[at]` is no such wrapper or its options cannot be read.
std::optional<std::size_t> wrapped_command(const std::vector<std::string>& words, std::size_t at) {
  const std::string wrapper = program_stem(words[at]);
  std::size_t i = at + 1;
  // Options taking a separate value, per wrapper; "--" ends the options.
  const auto skip_options = [&](std::initializer_list<std::string_view> with_value) {
    while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
      const std::string& option = words[i++];
      if (option == "--") return;
      for (const auto name : with_value) {
        if (option == name) ++i;
      }
    }
  };
  if (wrapper == "env") {
    skip_options({"-u", "--unset", "-C", "--chdir"});
    for (std::size_t j = at + 1; j < i; ++j) {
      if (words[j] == "-S" || words[j].starts_with("--split-string")) return std::nullopt;
    }
    while (i < words.size() && is_assignment(words[i])) ++i;
  } else if (wrapper == "nice") {
    skip_options({"-n", "--adjustment"});
  } else if (wrapper == "nohup") {
    skip_options({});
  } else if (wrapper == "timeout") {
    skip_options({"-s", "--signal", "-k", "--kill-after"});
    ++i;  // the duration
  } else {
    return std::nullopt;
  }
  if (i >= words.size()) return std::nullopt;
  return i;
}

// The program a simple command runs: assignments, `exec`, `command`, wrappers (above) and cmd's
// '@' skipped.
std::string program_word(const std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (is_assignment(w) || w == "exec" || w == "command") {
      ++i;
      continue;
    }
    if (const auto wrapped = wrapped_command(words, i)) {
      i = *wrapped;
      continue;
    }
    return w.starts_with('@') ? w.substr(1) : w;
  }
  return {};
}

bool runs_one_of(const std::string& program, const std::vector<std::string>& kiv_programs) {
  return std::any_of(kiv_programs.begin(), kiv_programs.end(),
                     [&](const std::string& kiv) { return is_kiv_program(program, kiv); });
}

}  // namespace

bool only_runs_kiv(const os::ProcessFacts& process, const std::vector<std::string>& kiv_programs) {
  const auto dialect = shell_dialect(process.program);
  if (!dialect) {
    // `timeout 5 kiv ...` stays kiv's parent while kiv runs.
    if (process.args.empty() || !wrapped_command(process.args, 0)) return false;
    return runs_one_of(program_word(process.args), kiv_programs);
  }
  if (process.args.empty()) return true;  // its command line is not ours to read
  const auto command = command_string(process.args, *dialect);
  if (!command) return false;
  const auto commands = simple_commands(*command, *dialect);
  if (!commands) return false;
  bool ran_kiv = false;
  for (const auto& words : *commands) {
    const std::string program = program_word(words);
    if (program.find_first_of("$%") != std::string::npos) return false;
    const std::string stem = program_stem(program);
    // A shell run in turn is walked through the same way: the walk only comes up here from
    // a shell below that was a wrapper itself.
    if (runs_one_of(program, kiv_programs) || shell_dialect(stem)) {
      ran_kiv = true;
    } else if (stem != "true" && stem != ":" && stem != "exit" && stem != "cd" &&
               stem != "export") {
      return false;  // the shell runs something else, which may be the host's own work
    }
  }
  return ran_kiv;
}

ProcessOwner find_owner(os::Pid parent, const std::vector<std::string>& kiv_programs,
                        const FactsOf& facts_of) {
  auto current = facts_of(parent);
  if (!current) return {parent, 0};
  // A bound on the walk: a loop in what the system reports must not hang a hook.
  for (int depth = 0; depth < 64 && current->parent > 0; ++depth) {
    if (!only_runs_kiv(*current, kiv_programs)) break;
    auto above = facts_of(current->parent);
    if (!above) break;
    if (above->start_time != 0 && current->start_time != 0 &&
        above->start_time > current->start_time) {
      break;  // the shell's parent has gone and its id now names a newer process
    }
    current = std::move(above);
  }
  return {current->pid, current->start_time};
}

ProcessOwner session_owner() {
  std::vector<std::string> programs{"kiv"};
  try {
    programs.push_back(os::executable_path().filename().string());
  } catch (const std::exception&) {
    // The name "kiv" alone still finds the usual wrappers.
  }
  return find_owner(os::parent_pid(), programs, [](os::Pid pid) { return os::process_facts(pid); });
}

}  // namespace kiv
