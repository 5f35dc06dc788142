#pragma once
// The hooks a host's settings file lists, read back for a test to compare. Every host kiv writes
// to keeps them alike: {"hooks": {EVENT: [{"hooks": [{"command": ..., "args": [...]}]}]}}.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiv::testing {

struct ListedHook {
  std::string event;
  // What the hook runs: its command, then each of its arguments after a space. A shell-form
  // hook has no arguments: its command is the whole command line.
  std::string runs;
};

// Every hook in `settings`: the events in name order (as the JSON object keeps them), each
// event's hooks in file order. None when there is no "hooks".
std::vector<ListedHook> hooks_of(const nlohmann::json& settings);

// What each hook of `event` runs, in file order.
std::vector<std::string> hook_runs(const nlohmann::json& settings, const std::string& event);

}  // namespace kiv::testing
