#pragma once
// The host's settings file as install-hooks and uninstall-hooks meet it, through the built
// executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/settings_hooks.h"
#include "kiv/testing/test_support.h"

namespace kiv::settings_cli {

namespace fs = std::filesystem;
using testing::ProgramRun;
using Json = nlohmann::json;

class SettingsCliTest : public testing::CliFixture {
 protected:
  // Every hook in the file as "EVENT: PROGRAM ARGS..." (an exec-form hook) or
  // "EVENT: COMMAND LINE" (a shell-form one), as testing::hooks_of orders them.
  static std::vector<std::string> hooks_in(const std::string& text) {
    std::vector<std::string> out;
    for (const testing::ListedHook& hook : testing::hooks_of(Json::parse(text))) {
      out.push_back(hook.event + ": " + hook.runs);
    }
    return out;
  }
};

}  // namespace kiv::settings_cli
