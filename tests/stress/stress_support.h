#pragma once
// What the stress tests share: a sandbox home with one registered agent, the environment a hook
// runs in there, and reading the handed-over message bodies back out of kiv's output.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/testing/test_support.h"
#include "testkit/platform/tempdir.h"

namespace stress {

using Env = std::vector<std::pair<std::string, std::string>>;

struct AgentHome {
  std::optional<testkit::TempDir> owned;  // removed with the home, when the home is a temp dir
  std::filesystem::path home;
  std::filesystem::path kivery;
  std::filesystem::path perch;
  std::string session;
  Env env;  // kiv_environment for the home, KIV_SESSION_ID the session

  std::string payload() const;  // the hook's standard input
  // The built kiv in this home.
  kiv::testing::ProgramRun kiv(const std::vector<std::string>& args,
                               std::string_view input = {}) const;
};

// A fresh home holding the perch of `agent`, registered for `session`.
AgentHome make_agent_home(const std::string& agent, const std::string& session);
// As make_agent_home, with the home at `dir` (which must exist) instead of a temp dir.
AgentHome make_agent_home_in(const std::filesystem::path& dir, const std::string& agent,
                             const std::string& session);

// Bodies of the <message> elements in `text`, where bodies are plain tokens of letters, digits
// and hyphens (so they need no escaping and read the same in raw JSON and in the markup).
std::vector<std::string> message_bodies(std::string_view text);

// The bodies in one complete hook-check output: the line must parse as the host's hook output
// object; throws std::runtime_error when it does not.
std::vector<std::string> handed_over_bodies(const std::string& hook_output);

// The spool's rows queued in one transaction, `from` "stress", created_at = index.
void seed_rows(const std::filesystem::path& spool, const std::vector<std::string>& bodies);

}  // namespace stress
