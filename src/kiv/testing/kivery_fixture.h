#pragma once
// A kivery in a test's own temp dir, for the unit tests of what kiv keeps in one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kiv/store/perch.h"
#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace kiv::testing {

class KiveryFixture : public ::testing::Test {
 protected:
  // A perch of `agent` held by `session`, as registration leaves it (pid 1: a live holder).
  void lay(const std::string& agent, const std::string& session) const {
    lay_perch(kivery_.dir(), agent, session, 1);
  }
  // The session cache file, parsed.
  nlohmann::json cache() const {
    return nlohmann::json::parse(read_bytes(kivery_.session_cache()));
  }
  void write_cache(const std::string& text) const { write_bytes(kivery_.session_cache(), text); }

  testkit::TempDir dir_ = testkit::TempDir::create();
  Kivery kivery_{dir_.path() / "kivery"};
};

}  // namespace kiv::testing
