#include "kiv/settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "kiv/base/error.h"
#include "kiv/settings/json_spans.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<const char*, const char*>, 4> kHooks{{
    {"SessionStart", "hook-start"},
    {"PostToolUse", "hook-check"},
    {"UserPromptSubmit", "hook-check"},
    {"Stop", "hook-idle"},
}};

constexpr std::string_view kPlainPathChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:,@";

bool is_windows_path(std::string_view path) {
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '/';
  return drive || path.substr(0, 2) == "//";
}

bool is_kiv_file_name(std::string_view name, std::string_view own_name) {
  if (!own_name.empty() && name == own_name) return true;
  if (name.size() > 4 &&
      (name.substr(name.size() - 4) == ".exe" || name.substr(name.size() - 4) == ".EXE")) {
    name.remove_suffix(4);
  }
  return name == "kiv" || name.substr(0, 4) == "kiv-";
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How the document is laid out, so an inserted value looks like its neighbours.
struct Layout {
  bool multi_line = false;
  std::string unit = "  ";       // one level of indentation
  std::string separator = ": ";  // between a key and its value
  std::string item_gap = " ";    // after a comma, on one line
  std::string newline = "\n";    // or "\r\n", as the file has it
};

Layout layout_of(std::string_view text, const JsonSpan& root) {
  Layout layout;
  layout.multi_line =
      text.substr(root.begin, root.end - root.begin).find('\n') != std::string::npos;
  if (text.find("\r\n") != std::string::npos) layout.newline = "\r\n";
  // The indentation of the first indented line, the separator of the first member.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    const std::size_t first = text.find_first_not_of(" \t", at + 1);
    if (first == std::string::npos || first == at + 1 || text[first] == '\n' || text[first] == '\r')
      continue;
    layout.unit = std::string(text.substr(at + 1, first - at - 1));
    break;
  }
  std::function<const JsonMember*(const JsonSpan&)> first_member =
      [&](const JsonSpan& span) -> const JsonMember* {
    if (span.is_object() && !span.members.empty()) return &span.members.front();
    for (const auto& m : span.members)
      if (const auto* found = first_member(m.value)) return found;
    for (const auto& e : span.elements)
      if (const auto* found = first_member(e)) return found;
    return nullptr;
  };
  if (const JsonMember* m = first_member(root)) {
    // From the closing quote of the key to the value: ":" with the white space around it.
    std::size_t quote = m->value.begin;
    while (quote > m->key_begin && text[quote - 1] != '"') --quote;
    layout.separator = std::string(text.substr(quote, m->value.begin - quote));
  } else if (!layout.multi_line) {
    layout.separator = ":";
  }
  if (!layout.multi_line && layout.separator == ":") layout.item_gap = "";
  return layout;
}

// The value in the document's layout, its first line at `indent`.
std::string render(const Json& value, const Layout& layout, const std::string& indent) {
  const bool object = value.is_object();
  if (!object && !value.is_array()) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (value.empty()) return object ? "{}" : "[]";
  const std::string inner = indent + layout.unit;
  std::string out(1, object ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += layout.multi_line ? "," : "," + layout.item_gap;
    first = false;
    if (layout.multi_line) out += layout.newline + inner;
    if (object) out += json_string(it.key()) + layout.separator;
    out += render(*it, layout, inner);
  }
  if (layout.multi_line) out += layout.newline + indent;
  out += object ? '}' : ']';
  return out;
}

std::string line_indent(std::string_view text, std::size_t at) {
  const std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  const std::size_t first = text.find_first_not_of(" \t", start);
  return std::string(text.substr(start, std::min(first, at) - start));
}

// One change to the text: replace [begin, end) by `with`.
struct Change {
  std::size_t begin;
  std::size_t end;
  std::string with;
};

std::string applied(std::string_view text, const Change& change) {
  std::string out(text.substr(0, change.begin));
  out += change.with;
  out += text.substr(change.end);
  return out;
}

// Appends an item (`key` for an object member) to the container.
Change append_item(std::string_view text, const Layout& layout, const JsonSpan& container,
                   const std::string& key, const Json& value) {
  const auto item = [&](const std::string& indent) {
    std::string out;
    if (container.is_object()) out = json_string(key) + layout.separator;
    return out + render(value, layout, indent);
  };
  const std::size_t n = container.size();
  if (n == 0) {
    // Right after the opening bracket, so removing the one item (see remove_item) gives back
    // the white space that was inside.
    if (!layout.multi_line) return {container.begin + 1, container.begin + 1, item("")};
    const std::string outer = line_indent(text, container.begin);
    const std::string inner = outer + layout.unit;
    const std::string_view inside =
        text.substr(container.begin + 1, container.end - container.begin - 2);
    const std::string closing =
        inside.find('\n') == std::string_view::npos ? layout.newline + outer : "";
    return {container.begin + 1, container.begin + 1,
            layout.newline + inner + item(inner) + closing};
  }
  const std::size_t first = container.item_begin(0);
  const std::string_view before_first =
      text.substr(container.begin + 1, first - container.begin - 1);
  const std::size_t last_end = container.item_end(n - 1);
  if (const std::size_t nl = before_first.rfind('\n'); nl != std::string_view::npos) {
    const std::string indent(before_first.substr(nl + 1));
    return {last_end, last_end, "," + layout.newline + indent + item(indent)};
  }
  // On one line: the gap after a comma as the container has it.
  std::string gap = layout.item_gap;
  if (n >= 2) {
    const std::size_t comma = text.find(',', container.item_end(0));
    gap = std::string(text.substr(comma + 1, container.item_begin(1) - comma - 1));
  }
  return {last_end, last_end, "," + gap + item(line_indent(text, container.begin))};
}

// Removes item `i` with the comma and white space that joined it to its neighbours. A last item
// takes the white space before it and the line break that closed it.
Change remove_item(std::string_view text, const JsonSpan& container, std::size_t i) {
  const std::size_t n = container.size();
  if (n == 1) {
    std::size_t end = container.item_end(0);
    for (const char* newline : {"\r\n", "\n"}) {
      const std::string closing = newline + line_indent(text, container.begin);
      if (text.substr(end, closing.size()) == closing) {
        end += closing.size();
        break;
      }
    }
    return {container.begin + 1, end, ""};
  }
  if (i > 0) return {container.item_end(i - 1), container.item_end(i), ""};
  return {container.item_begin(0), container.item_begin(1), ""};
}

JsonSpan parsed(std::string_view text) {
  auto root = read_json_spans(text);
  if (!root || !root->is_object()) throw refused("the settings file does not hold a JSON object");
  return std::move(*root);
}

bool is_null(std::string_view text, const JsonSpan& span) {
  return text.substr(span.begin, span.end - span.begin) == "null";
}

// The "hooks" object, or nullptr when absent or null. Throws for any other type.
const JsonSpan* hooks_of(std::string_view text, const JsonSpan& root) {
  const JsonMember* hooks = root.member("hooks");
  if (!hooks || is_null(text, hooks->value)) return nullptr;
  if (!hooks->value.is_object()) throw refused("\"hooks\" in the settings file is not an object");
  return &hooks->value;
}

Json kiv_entry(const std::string& command) {
  return Json{{"matcher", ""},
              {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

// A kiv hook found in an event's list: entry `entry`, hook `hook` of its "hooks".
struct Found {
  std::size_t entry;
  std::size_t hook;
  KivCommand command;
  const JsonSpan* command_span;
};

std::vector<Found> kiv_hooks_in(const JsonSpan& entries, std::string_view own_name) {
  std::vector<Found> found;
  for (std::size_t e = 0; e < entries.elements.size(); ++e) {
    const JsonSpan& entry = entries.elements[e];
    if (!entry.is_object()) continue;
    const JsonMember* hooks = entry.member("hooks");
    if (!hooks || !hooks->value.is_array()) continue;
    for (std::size_t h = 0; h < hooks->value.elements.size(); ++h) {
      const JsonSpan& hook = hooks->value.elements[h];
      if (!hook.is_object()) continue;
      const JsonMember* command = hook.member("command");
      if (!command || !command->value.is_string()) continue;
      if (auto kiv = parse_kiv_command(command->value.text, own_name)) {
        found.push_back({e, h, std::move(*kiv), &command->value});
      }
    }
  }
  return found;
}

// Removes hook `found` from `entries`; an entry left with no hook goes with it. Sets `emptied`
// when the event's list is left empty.
Change remove_hook(std::string_view text, const JsonSpan& entries, const Found& found,
                   bool& emptied) {
  const JsonSpan& hooks = entries.elements[found.entry].member("hooks")->value;
  if (hooks.elements.size() > 1) return remove_item(text, hooks, found.hook);
  emptied = entries.elements.size() == 1;
  return remove_item(text, entries, found.entry);
}

const JsonSpan& event_list(const JsonMember& event) {
  if (!event.value.is_array()) {
    throw refused(fmt::format("\"hooks\".\"{}\" in the settings file is not a list", event.key));
  }
  return event.value;
}

// The next change merge_hooks makes, or nullopt when the text is as it should be.
std::optional<Change> next_merge_change(std::string_view text, const std::string& kiv_path,
                                        std::string_view own_name) {
  const JsonSpan root = parsed(text);
  const Layout layout = layout_of(text, root);
  const JsonSpan* hooks = hooks_of(text, root);
  if (!hooks) {
    Json all = Json::object();
    for (const auto& [event, subcommand] : kHooks) {
      all[event] = Json::array({kiv_entry(hook_command(kiv_path, subcommand))});
    }
    if (const JsonMember* null_hooks = root.member("hooks")) {
      return Change{null_hooks->value.begin, null_hooks->value.end,
                    render(all, layout, line_indent(text, null_hooks->key_begin))};
    }
    return append_item(text, layout, root, "hooks", all);
  }
  for (const auto& [event, subcommand] : kHooks) {
    const std::string command = hook_command(kiv_path, subcommand);
    const JsonMember* member = hooks->member(event);
    if (!member) {
      return append_item(text, layout, *hooks, event, Json::array({kiv_entry(command)}));
    }
    if (is_null(text, member->value)) {
      return Change{
          member->value.begin, member->value.end,
          render(Json::array({kiv_entry(command)}), layout, line_indent(text, member->key_begin))};
    }
    const JsonSpan& entries = event_list(*member);
    std::vector<Found> found = kiv_hooks_in(entries, own_name);
    std::erase_if(
        found, [&, wanted = subcommand](const Found& f) { return f.command.subcommand != wanted; });
    if (found.empty()) return append_item(text, layout, entries, "", kiv_entry(command));
    if (found.front().command_span->text != command) {
      const JsonSpan& span = *found.front().command_span;
      return Change{span.begin, span.end, json_string(command)};
    }
    if (found.size() > 1) {
      bool emptied = false;
      return remove_hook(text, entries, found[1], emptied);
    }
  }
  return std::nullopt;
}

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Removes every kiv hook. Of the event lists and "hooks" object that this leaves empty, those
// named in `keep` (and "hooks" when `keep_hooks`) stay as empty containers; the rest go.
std::string without_kiv_hooks(std::string text, const std::vector<std::string>& keep,
                              bool keep_hooks) {
  for (;;) {
    const JsonSpan root = parsed(text);
    const JsonSpan* hooks = hooks_of(text, root);
    if (!hooks) return text;
    std::optional<Change> change;
    for (std::size_t i = 0; i < hooks->members.size() && !change; ++i) {
      const JsonMember& event = hooks->members[i];
      if (!event.value.is_array()) continue;
      const std::vector<Found> found = kiv_hooks_in(event.value, {});
      if (found.empty()) continue;
      bool emptied = false;
      change = remove_hook(text, event.value, found.front(), emptied);
      if (emptied && std::find(keep.begin(), keep.end(), event.key) == keep.end()) {
        change = remove_item(text, *hooks, i);
        if (hooks->members.size() == 1 && !keep_hooks) {
          const auto& members = root.members;
          for (std::size_t m = 0; m < members.size(); ++m) {
            if (&members[m].value == hooks) change = remove_item(text, root, m);
          }
        }
      }
    }
    if (!change) return text;
    text = applied(text, *change);
  }
}

}  // namespace

std::string hook_command(std::string_view kiv_path, std::string_view subcommand) {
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
  KivCommand kiv;
  std::size_t at = 0;
  if (command.starts_with('\'')) {
    // POSIX single quotes, with '\'' for a quote inside.
    for (at = 1;;) {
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
    at = command.find(' ');
    if (at == std::string_view::npos) return std::nullopt;
    kiv.path = std::string(command.substr(0, at));
  }
  if (kiv.path.empty() || command.substr(at, 1) != " ") return std::nullopt;
  kiv.subcommand = std::string(command.substr(at + 1));
  if (kiv.subcommand != "hook-check" && kiv.subcommand != "hook-idle" &&
      kiv.subcommand != "hook-start") {
    return std::nullopt;
  }
  if (!is_kiv_file_name(file_name_of(kiv.path), own_name)) return std::nullopt;
  return kiv;
}

SettingsEdit merge_hooks(std::string_view settings_text, std::string_view kiv_path) {
  const bool blank = settings_text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  std::string text = blank ? std::string("{}\n") : std::string(settings_text);
  const std::string path(kiv_path);
  const std::string own_name = file_name_of(path);
  // Each change is found on the text as it now is; a settings file has few entries.
  while (const auto change = next_merge_change(text, path, own_name)) {
    text = applied(text, *change);
  }
  return SettingsEdit{text, text != settings_text};
}

SettingsEdit remove_hooks(std::string_view settings_text,
                          std::optional<std::string_view> before_install) {
  if (settings_text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return SettingsEdit{std::string(settings_text), false};
  }
  const std::string text(settings_text);
  const JsonSpan root = parsed(text);
  const JsonSpan* hooks = hooks_of(text, root);
  std::vector<std::string> emptied;  // event lists that held only kiv's entries
  std::string kiv_path;
  if (hooks) {
    for (const auto& event : hooks->members) {
      if (!event.value.is_array()) continue;
      const std::vector<Found> found = kiv_hooks_in(event.value, {});
      if (found.empty()) continue;
      if (kiv_path.empty()) kiv_path = found.front().command.path;
      const JsonSpan& entries = event.value;
      std::size_t kiv_only = 0;
      for (std::size_t e = 0; e < entries.elements.size(); ++e) {
        const JsonMember* list = entries.elements[e].member("hooks");
        std::size_t ours = 0;
        for (const auto& f : found) ours += f.entry == e;
        if (list && ours > 0 && ours == list->value.elements.size()) ++kiv_only;
      }
      if (kiv_only == entries.elements.size()) emptied.push_back(event.key);
    }
  }
  if (kiv_path.empty()) return SettingsEdit{text, false};
  try {
    if (before_install && merge_hooks(*before_install, kiv_path).text == text) {
      return SettingsEdit{std::string(*before_install), true};
    }
  } catch (const Error&) {
    // not settings kiv could have installed into
  }
  // Which of the emptied containers did the user have before kiv's install? A layout whose
  // install gives back exactly this text answers it; otherwise every emptied container goes.
  // Where layouts install alike (an empty list renders as a new one), the likelier is tried
  // first: absent.
  if (emptied.size() <= 6) {
    for (const bool keep_hooks : {false, true}) {
      for (std::size_t mask = 0; mask < (std::size_t{1} << emptied.size()); ++mask) {
        std::vector<std::string> keep;
        for (std::size_t i = 0; i < emptied.size(); ++i) {
          if (mask & (std::size_t{1} << i)) keep.push_back(emptied[i]);
        }
        std::string candidate = without_kiv_hooks(text, keep, keep_hooks);
        try {
          if (merge_hooks(candidate, kiv_path).text == text) return SettingsEdit{candidate, true};
        } catch (const Error&) {
          // a path kiv would not write: not a layout kiv made
        }
      }
    }
  }
  return SettingsEdit{without_kiv_hooks(text, {}, false), true};
}

}  // namespace kiv
