/*
 * Installs and removes kiv's hooks by small edits to the settings text itself, so that whatever an
 * edit does not touch keeps its bytes. Install and removal work in passes: parse the text, find
 * one change, apply it, and parse again, until no change is found. Uninstall strips the hooks,
 * then has to decide which emptied lists and which \"hooks\" object were there before kiv; it
 * settles that by running the install again on a candidate and comparing the result with the
 * current text.
 */
#include "kiv/settings/hook_entries.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiv/base/error.h"
#include "kiv/base/kiv_program.h"
#include "kiv/settings/hook_command.h"
#include "kiv/settings/json_edit.h"
#include "kiv/settings/json_spans.h"

namespace kiv {
namespace {

// Each change is found on the text as it then is; a settings file has few entries, and a
// bound keeps a fault here from looping.
constexpr int kMaxSteps = 10'000;

// The spans returned are offsets into `text`, so they hold only until the text is edited; this is
// why the callers parse again after each change.
JsonSpan parsed(std::string_view text) {
  std::string why;
  auto root = read_json_spans(text, &why);
  if (!root) throw refused("the settings file is not valid JSON: " + why);
  if (!root->is_object()) throw refused("the settings file does not hold a JSON object");
  return std::move(*root);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Compares the raw characters, so the string \"null\", whose span includes its quotes, does not
// match.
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

const JsonSpan& event_list(const JsonMember& event) {
  if (!event.value.is_array()) {
    throw refused(fmt::format("\"hooks\".\"{}\" in the settings file is not a list", event.key));
  }
  return event.value;
}

// `member` must point into this object's own `members`, as the index is the distance from its
// first element.
std::size_t index_of(const JsonSpan& object, const JsonMember* member) {
  return static_cast<std::size_t>(member - object.members.data());
}

// What a hook object runs: its "command", and its "args" when it has them as a list of strings.
struct HookRun {
  const JsonMember* command = nullptr;
  const JsonMember* args = nullptr;
  std::vector<std::string> words;  // the args
};

// A hook whose \"command\" is not a string, or whose \"args\" is anything but a list of strings,
// gives nullopt. It is then passed over entirely, neither changed nor reported.
std::optional<HookRun> run_of(const JsonSpan& hook) {
  if (!hook.is_object()) return std::nullopt;
  HookRun run;
  run.command = hook.member("command");
  if (!run.command || !run.command->value.is_string()) return std::nullopt;
  run.args = hook.member("args");
  if (run.args) {
    if (!run.args->value.is_array()) return std::nullopt;
    for (const JsonSpan& word : run.args->value.elements) {
      if (!word.is_string()) return std::nullopt;
      run.words.push_back(word.text);
    }
  }
  return run;
}

// A kiv hook in an event's list: hook `hook` of entry `entry`.
struct Found {
  std::size_t entry;
  std::size_t hook;
  KivCommand command;
  bool exec_form;
  // Points into the parsed tree, so a Found must not outlive that tree.
  const JsonSpan* span;
};

// Calls `each(entry, hook, span, run)` for every hook object in an event's list.
template <typename Each>
void for_each_hook(const JsonSpan& entries, Each each) {
  // Entries and hooks that are passed over still count in `e` and `h`, so the indexes can be used
  // directly on `elements` when a hook is removed.
  for (std::size_t e = 0; e < entries.elements.size(); ++e) {
    const JsonSpan& entry = entries.elements[e];
    if (!entry.is_object()) continue;
    const JsonMember* hooks = entry.member("hooks");
    if (!hooks || !hooks->value.is_array()) continue;
    for (std::size_t h = 0; h < hooks->value.elements.size(); ++h) {
      const JsonSpan& hook = hooks->value.elements[h];
      if (auto run = run_of(hook)) each(e, h, hook, *run);
    }
  }
}

std::vector<Found> kiv_hooks_in(const JsonSpan& entries, std::string_view own_name) {
  std::vector<Found> found;
  for_each_hook(entries,
                [&](std::size_t e, std::size_t h, const JsonSpan& hook, const HookRun& run) {
                  // The presence of \"args\" decides the form, even when the list is empty: a full
                  // command line beside `\"args\": []` is read as a program with no subcommand,
                  // and so is not kiv's.
                  auto kiv = run.args ? parse_kiv_exec(run.command->value.text, run.words, own_name)
                                      : parse_kiv_command(run.command->value.text, own_name);
                  if (kiv) found.push_back({e, h, std::move(*kiv), run.args != nullptr, &hook});
                });
  return found;
}

// Hooks that run a hook subcommand through a program that is not kiv, one line each.
std::vector<std::string> foreign_hooks(std::string_view text, std::string_view own_name) {
  std::vector<std::string> left;
  if (is_blank(text)) return left;
  const JsonSpan root = parsed(text);
  const JsonSpan* hooks = hooks_of(text, root);
  if (!hooks) return left;
  for (const JsonMember& event : hooks->members) {
    // An event that is not a list is skipped rather than refused, since this pass only reports.
    if (!event.value.is_array()) continue;
    for_each_hook(event.value, [&](std::size_t, std::size_t, const JsonSpan&, const HookRun& run) {
      const auto foreign =
          parse_foreign_hook(run.command->value.text, run.args ? &run.words : nullptr, own_name);
      if (!foreign) return;
      left.push_back(fmt::format(
          "left the {} hook that runs {} {}: {} is not kiv (a wrapper or another tool)", event.key,
          foreign->path, foreign->subcommand, program_file_name(foreign->path)));
    });
  }
  return left;
}

Json hook_json(const HookTable& table, std::string_view kiv_path, std::string_view subcommand) {
  if (table.form == HookForm::kExec) {
    return Json{{"type", "command"},
                {"command", std::string(kiv_path)},
                {"args", hook_args(subcommand, table.host)}};
  }
  return Json{{"type", "command"}, {"command", hook_command(kiv_path, subcommand, table.host)}};
}

Json entry_json(const HookTable& table, std::string_view kiv_path, std::string_view subcommand) {
  return Json{{"matcher", ""}, {"hooks", Json::array({hook_json(table, kiv_path, subcommand)})}};
}

// The exec form compares path and host only, as the subcommand was matched by the caller and the
// parser allows no other arguments. The shell form compares the whole line, so a path quoted
// differently counts as out of date.
bool is_as_installed(const Found& found, const HookTable& table, std::string_view kiv_path) {
  if (table.form == HookForm::kExec) {
    return found.exec_form && found.command.path == kiv_path && found.command.host == table.host;
  }
  return !found.exec_form && found.span->member("command")->value.text ==
                                 hook_command(kiv_path, found.command.subcommand, table.host);
}

using Changes = std::vector<TextChange>;

std::string applied_all(std::string_view text, Changes changes) {
  // Later changes go first, so the offsets of earlier ones stay right: with changes at 10 and 40,
  // applying the one at 10 first could shift the text that the other refers to.
  std::sort(changes.begin(), changes.end(),
            [](const TextChange& a, const TextChange& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const TextChange& change : changes) out = applied(out, change);
  return out;
}

// The found hook as this install writes it, its other keys kept: the command replaced, and
// "args" put in after it or taken out. One step, as a hook half rewritten would not be known.
Changes rewritten(std::string_view text, const JsonLayout& layout, const Found& found,
                  const HookTable& table, std::string_view kiv_path) {
  const JsonSpan& hook = *found.span;
  const JsonMember* command = hook.member("command");
  const JsonMember* args = hook.member("args");
  const std::string& subcommand = found.command.subcommand;
  const Json args_json = hook_args(subcommand, table.host);
  if (table.form == HookForm::kExec) {
    if (args) {
      // Both values are replaced where they stand, so the order of the hook's keys does not
      // change.
      return {{command->value.begin, command->value.end, json_string(kiv_path)},
              replace_value(text, layout, args->value, args->key_begin, args_json)};
    }
    const TextChange with_args =
        insert_item_after(text, layout, hook, index_of(hook, command), "args", args_json);
    // The new \"args\" member goes directly after the command's value, so its text is joined to
    // the new command and both are made as one replacement. Two separate changes would meet at the
    // same offset.
    return {{command->value.begin, command->value.end, json_string(kiv_path) + with_args.with}};
  }
  Changes changes{{command->value.begin, command->value.end,
                   json_string(hook_command(kiv_path, subcommand, table.host))}};
  // Left in place, \"args\" would make the next pass read the hook as exec form, with the whole
  // command line as its program.
  if (args) changes.push_back(remove_item(text, hook, index_of(hook, args)));
  return changes;
}

// Removes hook `found` from `entries`; an entry left with no hook goes with it.
TextChange without_hook(std::string_view text, const JsonSpan& entries, const Found& found) {
  const JsonSpan& hooks = entries.elements[found.entry].member("hooks")->value;
  // Hooks of any kind count here, so an entry shared with another tool's hook loses only kiv's,
  // while an entry holding kiv's alone goes whole, with its matcher.
  if (hooks.elements.size() > 1) return remove_item(text, hooks, found.hook);
  return remove_item(text, entries, found.entry);
}

// The next change an install makes, or nullopt when the text is as it should be.
std::optional<Changes> next_install_change(std::string_view text, const HookTable& table,
                                           std::string_view kiv_path, std::string_view own_name) {
  // `hooks`, `member` and the found hooks all point into `root`, which must therefore live until
  // the change has been built.
  const JsonSpan root = parsed(text);
  const JsonLayout layout = layout_of(text, root);
  const JsonSpan* hooks = hooks_of(text, root);
  // With no \"hooks\" yet, all events go in as one change, in the table's order. A null \"hooks\"
  // is replaced where it stands; an absent one is appended to the root.
  if (!hooks) {
    Json all = Json::object();
    for (const HookEvent& event : table.events) {
      all[std::string(event.event)] = Json::array({entry_json(table, kiv_path, event.subcommand)});
    }
    if (const JsonMember* null_hooks = root.member("hooks")) {
      return Changes{replace_value(text, layout, null_hooks->value, null_hooks->key_begin, all)};
    }
    return Changes{append_item(text, layout, root, "hooks", all)};
  }
  // The first event that differs from the table decides the change, and the caller comes back for
  // the rest. Missing events are thus appended in table order, which appended_by_install relies
  // on.
  for (const HookEvent& event : table.events) {
    const Json entries_json = Json::array({entry_json(table, kiv_path, event.subcommand)});
    const JsonMember* member = hooks->member(event.event);
    if (!member) {
      return Changes{append_item(text, layout, *hooks, std::string(event.event), entries_json)};
    }
    if (is_null(text, member->value)) {
      return Changes{replace_value(text, layout, member->value, member->key_begin, entries_json)};
    }
    const JsonSpan& entries = event_list(*member);
    std::vector<Found> found = kiv_hooks_in(entries, own_name);
    // Only hooks with this event's subcommand are considered. A kiv hook with another subcommand
    // in the same list is left by the install, though stripped would remove it.
    std::erase_if(found, [&](const Found& f) { return f.command.subcommand != event.subcommand; });
    if (found.empty()) {
      return Changes{
          append_item(text, layout, entries, "", entry_json(table, kiv_path, event.subcommand))};
    }
    // The first hook is brought up to date before duplicates are dropped. With three hooks and an
    // outdated first one, one pass rewrites it and two more each remove the second in the list.
    if (!is_as_installed(found.front(), table, kiv_path)) {
      return rewritten(text, layout, found.front(), table, kiv_path);
    }
    if (found.size() > 1) return Changes{without_hook(text, entries, found[1])};
  }
  return std::nullopt;
}

std::string installed(std::string_view settings_text, const HookTable& table,
                      std::string_view kiv_path) {
  std::string text = is_blank(settings_text) ? std::string("{}\n") : std::string(settings_text);
  // The name comes from the path being installed, so that the next pass can recognise what this
  // one wrote. A hook that was not recognised would be appended again on every pass until the step
  // limit.
  const std::string own_name(program_file_name(kiv_path));
  for (int step = 0;; ++step) {
    if (step == kMaxSteps) throw failure("kiv's hook edit did not settle; the file is unchanged");
    const auto changes = next_install_change(text, table, kiv_path, own_name);
    // The only normal way out is a pass that finds nothing to do, so installing again into the
    // result with the same path changes nothing.
    if (!changes) return text;
    text = applied_all(text, *changes);
  }
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The text with every kiv hook taken out, event lists left empty where they held only kiv's.
struct Stripped {
  std::string text;
  std::vector<std::string> emptied;  // the event lists so emptied
  std::string kiv_path;              // the path of the first kiv hook met
};

// Takes out one hook per pass, the first in document order, and notes on the way what uninstalled
// needs to rebuild the earlier layout. An event that is not a list is skipped here, where an
// install would refuse it.
Stripped stripped(std::string_view original, std::string_view own_name) {
  Stripped out{std::string(original), {}, {}};
  for (int step = 0;; ++step) {
    if (step == kMaxSteps) throw failure("kiv's hook edit did not settle; the file is unchanged");
    const JsonSpan root = parsed(out.text);
    const JsonSpan* hooks = hooks_of(out.text, root);
    if (!hooks) return out;
    std::optional<TextChange> change;
    for (const JsonMember& event : hooks->members) {
      if (!event.value.is_array()) continue;
      const std::vector<Found> found = kiv_hooks_in(event.value, own_name);
      if (found.empty()) continue;
      // The parsers reject an empty program, so a path that is still empty at the end means no kiv
      // hook was found.
      if (out.kiv_path.empty()) out.kiv_path = found.front().command.path;
      const JsonSpan& entries = event.value;
      const bool last_hook =
          entries.elements[found.front().entry].member("hooks")->value.size() == 1;
      // The removal below takes the only hook of the only entry, so the list becomes `[]`. It is
      // noted now because afterwards it could not be told from a list that was empty all along.
      if (last_hook && entries.size() == 1 && !contains(out.emptied, event.key)) {
        out.emptied.push_back(event.key);
      }
      change = without_hook(out.text, entries, found.front());
      break;
    }
    if (!change) return out;
    out.text = applied(out.text, *change);
  }
}

// Removes the empty event lists named in `keys`, then "hooks" too when `drop_empty_hooks` and
// nothing is left in it.
std::string without_containers(std::string text, const std::vector<std::string>& keys,
                               bool drop_empty_hooks) {
  for (int step = 0;; ++step) {
    if (step == kMaxSteps) throw failure("kiv's hook edit did not settle; the file is unchanged");
    const JsonSpan root = parsed(text);
    const JsonSpan* hooks = hooks_of(text, root);
    if (!hooks) return text;
    std::optional<TextChange> change;
    for (std::size_t i = 0; i < hooks->members.size() && !change; ++i) {
      const JsonMember& event = hooks->members[i];
      if (event.value.is_array() && event.value.size() == 0 && contains(keys, event.key)) {
        // The index is valid for this parse only, so one list is removed per pass.
        change = remove_item(text, *hooks, i);
      }
    }
    // This is reached only when no named list is left to remove, so \"hooks\" goes last, and stays
    // if another event is in it.
    if (!change && drop_empty_hooks && hooks->members.empty()) {
      for (std::size_t m = 0; m < root.members.size(); ++m) {
        // Comparing addresses finds which root member `hooks` is, as remove_item needs its index.
        if (&root.members[m].value == hooks) change = remove_item(text, root, m);
      }
    }
    if (!change) return text;
    text = applied(text, *change);
  }
}

std::optional<std::size_t> table_index(const HookTable& table, std::string_view event) {
  for (std::size_t i = 0; i < table.events.size(); ++i) {
    if (table.events[i].event == event) return i;
  }
  return std::nullopt;
}

// What an install appended to `text`: the emptied event lists at the end of "hooks" in the
// table's order, and "hooks" itself when it is the last member and holds nothing else.
struct Appended {
  std::vector<std::string> events;
  bool hooks = false;
};

// Takes the text as it was before stripping, since the order of the event lists is what shows
// which ones an install added.
Appended appended_by_install(std::string_view text, const HookTable& table,
                             const std::vector<std::string>& emptied) {
  Appended appended;
  const JsonSpan root = parsed(text);
  const JsonSpan* hooks = hooks_of(text, root);
  if (!hooks) return appended;
  std::size_t next = table.events.size();
  for (std::size_t i = hooks->members.size(); i-- > 0;) {
    const std::string& key = hooks->members[i].key;
    const auto index = table_index(table, key);
    // Going backwards, table positions must fall. In a table of SessionStart, PostToolUse,
    // UserPromptSubmit, Stop, the members Stop, SessionStart, PostToolUse, UserPromptSubmit give
    // 2, 1, 0 and then 3, which ends the walk: Stop stood before the others were appended, so its
    // list is kept, though empty.
    if (!contains(emptied, key) || !index || *index >= next) break;
    next = *index;
    appended.events.push_back(key);
  }
  appended.hooks =
      appended.events.size() == hooks->members.size() && &root.members.back().value == hooks;
  return appended;
}

std::string uninstalled(std::string_view text, const HookTable& table, const Stripped& strip) {
  const Appended appended = appended_by_install(text, table, strip.emptied);
  std::string candidate = without_containers(strip.text, appended.events, appended.hooks);
  try {
    // The guess counts only if an install into it gives back the current text byte for byte.
    if (installed(candidate, table, strip.kiv_path) == text) return candidate;
  } catch (const Error&) {
    // a path kiv would not write: not a layout kiv made
  }
  // Without that proof, every list that lost its last hook to the stripping goes, and \"hooks\"
  // too if nothing is left in it.
  return without_containers(strip.text, strip.emptied, true);
}

}  // namespace

SettingsEdit merge_hook_entries(std::string_view text, const HookTable& table,
                                std::string_view kiv_path) {
  std::string out = installed(text, table, kiv_path);
  const bool changed = out != text;
  return SettingsEdit{std::move(out), changed, {}};
}

SettingsEdit remove_hook_entries(std::string_view text, const HookTable& table,
                                 std::string_view own_name,
                                 std::optional<std::string_view> before_install) {
  // Blank text holds no hook, and parsing it would end in a refusal.
  if (is_blank(text)) return SettingsEdit{std::string(text), false, {}};
  const Stripped strip = stripped(text, own_name);
  if (strip.kiv_path.empty()) {
    return SettingsEdit{std::string(text), false, foreign_hooks(text, own_name)};
  }
  std::string out;
  bool from_backup = false;
  if (before_install) {
    try {
      // Installing into the backup with the path found in the text shows whether anything else has
      // changed since. A single other edit makes the two differ, and the backup is then not used,
      // so that edit is kept.
      from_backup = installed(*before_install, table, strip.kiv_path) == text;
    } catch (const Error&) {
      // not settings kiv could have installed into
    }
  }
  if (from_backup) {
    // The backup may hold kiv hooks of its own, from another machine or an older copy.
    out = remove_hook_entries(*before_install, table, own_name, std::nullopt).text;
  } else {
    out = uninstalled(text, table, strip);
  }
  // The report is made on the final text, so it names only hooks that are still there.
  std::vector<std::string> left = foreign_hooks(out, own_name);
  return SettingsEdit{std::move(out), true, std::move(left)};
}

}  // namespace kiv
