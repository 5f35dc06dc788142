/*
 * Builds commands for the test child, turns an expected spawn failure into a value to match
 * against accepted code and kind pairs, and swaps environment variables for a scope.
 */
#include "platform_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "testkit/platform/current_process.h"

namespace testkit::test {

Command child_command(std::vector<std::string> args, Env env) {
  return Command{PLATFORM_TEST_CHILD, std::move(args), std::move(env), std::nullopt};
}

OsError spawn_error(const Command& command) {
  try {
    Child::spawn(command);
  } catch (const OsError& error) {
    return error;
  }
  // ADD_FAILURE does not return, so a placeholder error follows.
  ADD_FAILURE() << "spawn succeeded";
  return OsError("None", 0, "");
}

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + bytes;
}

bool is_one_of(const OsError& error, const std::vector<CodeKind>& accepted) {
  return std::any_of(accepted.begin(), accepted.end(), [&](const CodeKind& c) {
    return c.code == error.code() && error.kind() == c.kind;
  });
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the set, which may invalidate getenv's pointer; an unset variable leaves old_
  // empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set_environment_variable(name_, value);
}

ScopedEnv::~ScopedEnv() {
  // Destructors are noexcept, so an escaping OsError would terminate the run.
  try {
    set_environment_variable(name_, old_);
  } catch (const OsError& error) {
    ADD_FAILURE() << error.what();
  }
}

}  // namespace testkit::test
