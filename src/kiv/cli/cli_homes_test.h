#pragma once
// kiv in real homes: the home may be reached through a link, be laid by hand or by another
// user; kiv runs as the host runs it, with HOME (and optionally QEL_HOME) pointing there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/testing/cli_fixture.h"
#include "kiv/testing/test_support.h"

namespace kiv::homes {

namespace fs = std::filesystem;
using testing::ProgramRun;

// The home is a folder below the test's root, so a test may put a link or another owner above
// it; QEL_HOME is unset unless a test sets it, and hooks run with KIV_SESSION_ID exported.
class HomesTest : public testing::CliFixture {
 protected:
  HomesTest() {
    home_ = root() / "home";
    qel_home_.reset();
    hooks_export_session_ = true;
  }
};

using kiv::testing::lines_of;

}  // namespace kiv::homes
