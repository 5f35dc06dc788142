/*
 * Adds kiv's hooks to a JSON settings text by parsing it into a tree, appending an entry to each
 * event's list that lacks the exact command, and writing the tree out again. Keys keep their
 * order, but the text is laid out afresh with two-space indents even when nothing was added.
 * Commands are compared as whole strings, so a kiv at another path gets an entry beside the old
 * one.
 */
#include "kiv/settings.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "kiv/error.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<const char*, const char*>, 4> kHooks{{
    {"SessionStart", "hook-start"},
    {"PostToolUse", "hook-check"},
    {"UserPromptSubmit", "hook-check"},
    {"Stop", "hook-idle"},
}};

bool has_command(const Json& entries, const std::string& command) {
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) continue;
    for (const auto& hook : *hooks) {
      if (hook.is_object() && hook.value("command", Json()) == command) return true;
    }
  }
  return false;
}

bool only_whitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string hook_command(std::string_view kiv_path, std::string_view subcommand) {
  const bool plain =
      kiv_path.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:,@") ==
      std::string_view::npos;
  if (plain) return fmt::format("{} {}", kiv_path, subcommand);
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

SettingsMerge merge_hooks(std::string_view settings_text, std::string_view kiv_path) {
  Json settings = only_whitespace(settings_text)
                      ? Json::object()
                      : Json::parse(settings_text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error gives a discarded value, which is not an object either, so
  // it ends in this refusal too.
  if (!settings.is_object()) throw refused("the settings file does not hold a JSON object");
  // Indexing creates a null member when the key is absent, so an absent key and an explicit null
  // are handled alike.
  Json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (!hooks.is_object()) throw refused("\"hooks\" in the settings file is not an object");

  SettingsMerge merge;
  for (const auto& [event, subcommand] : kHooks) {
    Json& entries = hooks[event];
    if (entries.is_null()) entries = Json::array();
    if (!entries.is_array()) {
      throw refused(fmt::format("\"hooks\".\"{}\" in the settings file is not a list", event));
    }
    const std::string command = hook_command(kiv_path, subcommand);
    if (has_command(entries, command)) continue;
    entries.push_back(
        Json{{"matcher", ""},
             {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}});
    merge.changed = true;
  }
  // Bytes that are not valid UTF-8, as a path may hold, are replaced here; by default dump would
  // throw.
  merge.text = settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return merge;
}

}  // namespace kiv
