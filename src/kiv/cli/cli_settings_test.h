#pragma once
// The host's settings file as install-hooks and uninstall-hooks meet it, through the built
// executable: a home of its own per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::settings_cli {

namespace fs = std::filesystem;
using testing::ProgramRun;
using Json = nlohmann::json;

class SettingsCliTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path settings_file() const { return home() / ".claude" / "settings.json"; }
  fs::path backup_file() const { return home() / ".claude" / "settings.json.bak"; }

  ProgramRun run(const fs::path& program, const std::vector<std::string>& args) const {
    return testing::run_program(program, args,
                                {{"HOME", home().string()},
                                 {"USERPROFILE", home().string()},
                                 {"QEL_HOME", (home() / ".qel").string()}});
  }
  ProgramRun kiv(const std::vector<std::string>& args) const { return run(KIV_EXECUTABLE, args); }

  void write_settings(const std::string& bytes) const {
    fs::create_directories(settings_file().parent_path());
    testing::write_bytes(settings_file(), bytes);
  }
  // A copy of kiv under another name, as a user renames or versions it.
  fs::path kiv_named(const std::string& name) const {
    const fs::path dir = home() / "bin";
    fs::create_directories(dir);
    fs::path copy = dir / (name + fs::path(KIV_EXECUTABLE).extension().string());
    fs::copy_file(KIV_EXECUTABLE, copy);
    return copy;
  }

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

  testkit::TempDir home_ = testkit::TempDir::create();
};

}  // namespace kiv::settings_cli
