/*
 * Writes the command that a hook entry runs and reads such commands back. Writing picks no quotes,
 * double quotes or single quotes by the path's characters; reading undoes the quoting, checks the
 * words after the program, and only then asks whether the program is kiv. The two directions must
 * stay in step: a line that is written but not read back would no longer be known as kiv's own.
 */
#include "kiv/settings/hook_command.h"

#include <fmt/format.h>

#include "kiv/base/error.h"
#include "kiv/base/kiv_program.h"

namespace kiv {
namespace {

constexpr std::string_view kPlainPathChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:,@";

// `C:/kiv` and `//server/kiv` count; `C:\kiv` does not, as the drive test wants a forward slash.
bool is_windows_path(std::string_view path) {
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '/';
  return drive || path.substr(0, 2) == "//";
}

// A host's name as --host takes it: plain lower-case letters, digits and dashes.
bool is_host_name(std::string_view name) {
  return !name.empty() &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

// Fills in the subcommand and host from the words after the program: `SUBCOMMAND` or
// `SUBCOMMAND --host NAME`. False for anything else.
bool subcommand_of(const std::vector<std::string>& words, KivCommand& kiv) {
  // One word or three are accepted, so a lone `--host` or anything after the name makes the whole
  // command not kiv's.
  if (words.empty() || !is_hook_subcommand(words[0])) return false;
  if (words.size() == 3 && words[1] == "--host" && is_host_name(words[2])) {
    kiv.host = words[2];
  } else if (words.size() != 1) {
    return false;
  }
  kiv.subcommand = words[0];
  return true;
}

// `<program> <subcommand>` with the program quoted as hook_command quotes it; nullopt for any
// other shape. The program is not judged here.
std::optional<KivCommand> split_command(std::string_view command) {
  KivCommand kiv;
  std::size_t at = 0;
  if (command.starts_with('\'')) {
    // POSIX single quotes, with '\'' for a quote inside.
    for (at = 1;;) {
      // For `'/it'\''s/kiv'` the first close comes after `/it`; the next three characters are an
      // escaped quote and a reopening one, so a quote is added and reading goes on at `s`.
      const std::size_t close = command.find('\'', at);
      if (close == std::string_view::npos) return std::nullopt;
      kiv.path += command.substr(at, close - at);
      at = close + 1;
      if (command.substr(at, 3) != "\\''") break;
      kiv.path += '\'';
      at += 3;
    }
  } else if (command.starts_with('"')) {
    const std::size_t close = command.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    kiv.path = std::string(command.substr(1, close - 1));
    at = close + 1;
  } else {
    // An unquoted program ends at the first space, and `at` stays on that space for the check
    // below.
    at = command.find(' ');
    if (at == std::string_view::npos) return std::nullopt;
    kiv.path = std::string(command.substr(0, at));
  }
  // `at` can equal the length when nothing follows the closing quote; substr then gives an empty
  // view, which fails the test.
  if (kiv.path.empty() || command.substr(at, 1) != " ") return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view rest = command.substr(at + 1);;) {
    const std::size_t space = rest.find(' ');
    // Two spaces in a row, or one at the end, give an empty word, and subcommand_of then rejects
    // the command.
    words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (!subcommand_of(words, kiv)) return std::nullopt;
  return kiv;
}

}  // namespace

bool is_hook_subcommand(std::string_view word) {
  return word == "hook-check" || word == "hook-idle" || word == "hook-start";
}

std::vector<std::string> hook_args(std::string_view subcommand, std::string_view host) {
  std::vector<std::string> args{std::string(subcommand)};
  if (!host.empty()) {
    args.emplace_back("--host");
    args.emplace_back(host);
  }
  return args;
}

std::string hook_command(std::string_view kiv_path, std::string_view subcommand,
                         std::string_view host) {
  if (!host.empty()) {
    // The inner call passes no host, so it does the quoting and returns without coming back here.
    // The host itself goes in unquoted.
    return fmt::format("{} --host {}", hook_command(kiv_path, subcommand), host);
  }
  const bool plain = kiv_path.find_first_not_of(kPlainPathChars) == std::string_view::npos;
  if (plain) return fmt::format("{} {}", kiv_path, subcommand);
  if (is_windows_path(kiv_path)) {
    if (kiv_path.find_first_of("$`%\"") != std::string_view::npos) {
      throw refused(fmt::format(
          "kiv's path {} holds $, `, % or \", which the host's shell would expand; move kiv to "
          "a folder without them",
          kiv_path));
    }
    return fmt::format("\"{}\" {}", kiv_path, subcommand);
  }
  std::string quoted = "'";
  for (const char c : kiv_path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return fmt::format("{}' {}", quoted, subcommand);
}

std::optional<KivCommand> parse_kiv_command(std::string_view command, std::string_view own_name) {
  auto kiv = split_command(command);
  if (!kiv || !is_kiv_program(kiv->path, own_name)) return std::nullopt;
  return kiv;
}

std::optional<KivCommand> parse_kiv_exec(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::string_view own_name) {
  KivCommand kiv{std::string(program), {}, {}};
  if (program.empty() || !subcommand_of(args, kiv) || !is_kiv_program(program, own_name)) {
    return std::nullopt;
  }
  return kiv;
}

std::optional<KivCommand> parse_foreign_hook(std::string_view command,
                                             const std::vector<std::string>* args,
                                             std::string_view own_name) {
  std::optional<KivCommand> hook;
  if (args) {
    KivCommand run{std::string(command), {}, {}};
    if (!command.empty() && subcommand_of(*args, run)) hook = std::move(run);
  } else {
    hook = split_command(command);
  }
  // The mirror of the two parsers above: the same shape is required, but the program must not be
  // kiv.
  if (!hook || is_kiv_program(hook->path, own_name)) return std::nullopt;
  return hook;
}

}  // namespace kiv
