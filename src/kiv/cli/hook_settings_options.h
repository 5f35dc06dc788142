#pragma once
// The options install-hooks and uninstall-hooks share: whose settings, which file, a dry run.
#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "kiv/delivery/host.h"

namespace kiv::commands {

struct HookSettingsArgs {
  std::optional<std::string> settings;
  bool dry_run = false;
  std::string host = "claude";  // whose settings: checked by host_from_option
};

// `what_hooks_do`: "get the hooks" or "lose the hooks"; `dry_run`: what a dry run prints.
inline void add_hook_settings_options(CLI::App& app, HookSettingsArgs& args,
                                      const std::string& what_hooks_do,
                                      const std::string& dry_run) {
  app.add_option("--host", args.host,
                 "The assistant whose user settings " + what_hooks_do + ": " + host_names() +
                     " (default claude)");
  app.add_option("--settings", args.settings,
                 "Settings file (default: the host's own: <home>/.claude/settings.json, "
                 "~/.codex/hooks.json,\n~/.gemini/settings.json, ~/.qwen/settings.json)");
  app.add_flag("--dry-run", args.dry_run, dry_run);
}

}  // namespace kiv::commands
