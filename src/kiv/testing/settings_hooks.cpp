/*
 * Flattens the nested hooks object of a settings file into event and command-line pairs, which
 * hook_runs then filters by event.
 */
#include "kiv/testing/settings_hooks.h"

namespace kiv::testing {

using Json = nlohmann::json;

std::vector<ListedHook> hooks_of(const Json& settings) {
  std::vector<ListedHook> found;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return found;
  for (const auto& [event, entries] : hooks->items()) {
    for (const Json& entry : entries) {
      for (const Json& hook : entry.at("hooks")) {
        // A missing command throws, while missing args count as none. Command "kiv" with args
        // ["hook-check"] gives "kiv hook-check".
        std::string runs = hook.at("command").get<std::string>();
        for (const Json& arg : hook.value("args", Json::array())) {
          runs += ' ';
          runs += arg.get<std::string>();
        }
        found.push_back({event, std::move(runs)});
      }
    }
  }
  return found;
}

std::vector<std::string> hook_runs(const Json& settings, const std::string& event) {
  std::vector<std::string> runs;
  for (ListedHook& hook : hooks_of(settings)) {
    if (hook.event == event) runs.push_back(std::move(hook.runs));
  }
  return runs;
}

}  // namespace kiv::testing
