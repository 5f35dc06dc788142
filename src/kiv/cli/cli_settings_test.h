#pragma once
// The host's settings file as install-hooks and uninstall-hooks meet it, through the built
// executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv::settings_cli {

namespace fs = std::filesystem;
using testing::ProgramRun;
using Json = nlohmann::json;

class SettingsCliTest : public testing::CliFixture {
 protected:
  // Every hook in the file as "EVENT: PROGRAM ARGS..." (an exec-form hook) or
  // "EVENT: COMMAND LINE" (a shell-form one), in file order.
  static std::vector<std::string> hooks_in(const std::string& text) {
    std::vector<std::string> out;
    const Json settings = Json::parse(text);
    if (!settings.contains("hooks")) return out;
    for (const auto& [event, entries] : settings["hooks"].items()) {
      for (const auto& entry : entries) {
        for (const auto& hook : entry["hooks"]) {
          std::string run = event;
          run += ": ";
          run += hook["command"].get<std::string>();
          for (const auto& arg : hook.value("args", Json::array())) {
            run += ' ';
            run += arg.get<std::string>();
          }
          out.push_back(run);
        }
      }
    }
    return out;
  }
};

}  // namespace kiv::settings_cli
