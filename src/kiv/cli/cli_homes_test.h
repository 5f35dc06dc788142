#pragma once
// A throw-away root for tests of kiv in real homes: the home may be reached through a link, be
// laid by hand or by another user; kiv runs as the host runs it, with HOME (and optionally
// QEL_HOME) pointing there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::homes {

namespace fs = std::filesystem;
using testing::ProgramRun;

class HomesTest : public ::testing::Test {
 protected:
  fs::path root() const { return root_.path(); }
  fs::path data_home() const { return qel_home_.value_or(home_ / ".qel"); }
  fs::path kivery() const { return data_home() / "kivery"; }
  fs::path perch(const std::string& agent) const { return kivery() / agent; }

  ProgramRun kiv(const std::vector<std::string>& args, std::string_view input = {},
                 const std::string& session = "") const {
    return testing::run_program(KIV_EXECUTABLE, args,
                                {{"HOME", home_.string()},
                                 {"USERPROFILE", home_.string()},
                                 {"QEL_HOME", qel_home_ ? qel_home_->string() : std::string()},
                                 {"KIV_SESSION_ID", session},
                                 {"KIV_AGENT", ""}},
                                input);
  }
  ProgramRun hook(const std::string& name, const std::string& session) const {
    return kiv({name}, fmt::format("{{\"session_id\":\"{}\"}}", session), session);
  }
  void register_agent(const std::string& agent, const std::string& session) const {
    const ProgramRun run = kiv({"register", agent, "--session", session});
    ASSERT_EQ(run.code, 0) << run.err;
  }

  testkit::TempDir root_ = testkit::TempDir::create();
  fs::path home_ = root() / "home";
  std::optional<fs::path> qel_home_;  // unset: kiv uses <home>/.qel
};

using kiv::testing::lines_of;

}  // namespace kiv::homes
