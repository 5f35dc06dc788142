#pragma once
// The built kiv run in a throw-away home as the host runs it. Every test that starts the kiv
// executable builds on this: the home, the environment kiv sees there, and the runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// The kiv built beside the tests (KIV_EXECUTABLE, which this library's users also see).
std::filesystem::path kiv_executable();

// What kiv reads from its environment in `home`: HOME and USERPROFILE there, QEL_HOME at
// `qel_home` (unset: kiv takes <home>/.qel), and every other variable kiv reads set empty, so the
// caller's own session, agent or retention never leaks into a run. `extra` goes on top, in order.
Env kiv_environment(const std::filesystem::path& home,
                    const std::optional<std::filesystem::path>& qel_home, const Env& extra = {});

// What the host hands a hook on its standard input: the session and, when given, the event.
std::string hook_payload(std::string_view session, std::string_view event = {});

// KIV_LOCK_WAIT_MS for runs that meet a lock a test holds on purpose: kiv gives up as after its
// real wait (a hook's 500 ms, deliver's 2 s, a command's 5 s), only sooner.
inline constexpr const char* kShortLockWaitMs = "50";

class CliFixture : public ::testing::Test {
 protected:
  // This test's own directory, removed after it; the home is in it.
  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path home() const { return home_; }
  std::filesystem::path data_home() const { return qel_home_.value_or(home_ / ".qel"); }
  std::filesystem::path kivery() const { return data_home() / "kivery"; }
  std::filesystem::path perch(const std::string& agent) const { return kivery() / agent; }
  std::filesystem::path settings_file() const { return home_ / ".claude" / "settings.json"; }
  std::filesystem::path backup_file() const { return home_ / ".claude" / "settings.json.bak"; }

  // The environment of every run: kiv_environment for this home, the suite's own variables,
  // then `extra`.
  Env env(const Env& extra = {}) const;
  // `program` (a copy of kiv, a shell) in that environment, `input` on its standard input.
  ProgramRun run(const std::filesystem::path& program, const std::vector<std::string>& args,
                 std::string_view input = {}, const Env& extra = {}) const;
  ProgramRun kiv(const std::vector<std::string>& args, std::string_view input = {},
                 const Env& extra = {}) const;
  // A hook command as the host runs it, with hook_payload on its standard input (and
  // KIV_SESSION_ID set to the session where the suite says so).
  ProgramRun hook(const std::string& command, const std::string& session,
                  const std::string& event = {}, const Env& extra = {}) const;
  ProgramRun hook_check(const std::string& session, const std::string& event = {},
                        const Env& extra = {}) const {
    return hook("hook-check", session, event, extra);
  }
  // `kiv register AGENT --session SESSION`, which must succeed.
  void register_agent(const std::string& agent, const std::string& session) const;

  // A perch as another writer leaves it (testing::lay_perch), held by `pid`: this test's own
  // process unless given, so kiv sees its holder alive.
  std::filesystem::path lay_perch(const std::string& agent, const std::string& session,
                                  std::optional<std::int64_t> pid = std::nullopt) const;
  // The host's settings file with these bytes, its folder made.
  void write_settings(std::string_view bytes) const;
  // A copy of kiv in `dir` (made), as after a move, a second install or a rename; `stem` is
  // its name without the executable suffix.
  std::filesystem::path copy_of_kiv(const std::filesystem::path& dir,
                                    const std::string& stem = "kiv") const;

  testkit::TempDir root_ = testkit::TempDir::create();
  std::filesystem::path home_ = root_.path();  // HOME and USERPROFILE
  // QEL_HOME; unset, kiv uses <home>/.qel.
  std::optional<std::filesystem::path> qel_home_ = home_ / ".qel";
  Env suite_env_;  // what a suite sets for each of its runs
  // Hooks run as from a shell that exported KIV_SESSION_ID for their session.
  bool hooks_export_session_ = false;
};

}  // namespace kiv::testing
