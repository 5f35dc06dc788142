/*
 * Starts the built kiv inside a temporary home and lays down the files it reads there. Each hook
 * or plain kiv call narrows to run, which builds the environment afresh and passes it to
 * run_program, so changes to the home, data home or suite variables count from the next run.
 * Environment layers are only ever appended, from the general to the particular: cleared defaults,
 * suite, hook session, then the single call.
 */
#include "kiv/testing/cli_fixture.h"

#include <fmt/format.h>

#include "testkit/platform/current_process.h"

namespace kiv::testing {

namespace fs = std::filesystem;

fs::path kiv_executable() { return KIV_EXECUTABLE; }

Env kiv_environment(const fs::path& home, const std::optional<fs::path>& qel_home,
                    const Env& extra) {
  Env env{{"HOME", home.string()},
          {"USERPROFILE", home.string()},
          {"QEL_HOME", qel_home ? qel_home->string() : std::string()},
          {"KIV_SESSION_ID", ""},
          {"KIV_AGENT", ""},
          {"KIV_RETENTION_DAYS", ""},
          {"KIV_LOCK_WAIT_MS", ""},
          {"CODEX_HOME", ""}};
  // Appending leaves an earlier pair of the same name in place, so an override relies on the later
  // pair winning.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string hook_payload(std::string_view session, std::string_view event) {
  // Doubled braces are fmt's escape for literal ones. Session and event go in unescaped, so
  // neither may hold a quote or backslash.
  if (event.empty()) return fmt::format("{{\"session_id\":\"{}\"}}", session);
  return fmt::format("{{\"session_id\":\"{}\",\"hook_event_name\":\"{}\"}}", session, event);
}

Env CliFixture::env(const Env& extra) const {
  Env all = kiv_environment(home_, qel_home_, suite_env_);
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

ProgramRun CliFixture::run(const fs::path& program, const std::vector<std::string>& args,
                           std::string_view input, const Env& extra) const {
  return run_program(program, args, env(extra), input);
}

ProgramRun CliFixture::kiv(const std::vector<std::string>& args, std::string_view input,
                           const Env& extra) const {
  return run(kiv_executable(), args, input, extra);
}

ProgramRun CliFixture::hook(const std::string& command, const std::string& session,
                            const std::string& event, const Env& extra) const {
  Env all;
  // Placed before extra, so a test can still give a different KIV_SESSION_ID for one call.
  if (hooks_export_session_) all.emplace_back("KIV_SESSION_ID", session);
  all.insert(all.end(), extra.begin(), extra.end());
  return kiv({command}, hook_payload(session, event), all);
}

void CliFixture::register_agent(const std::string& agent, const std::string& session) const {
  const ProgramRun run = kiv({"register", agent, "--session", session});
  // A failed ASSERT returns from this helper only; the calling test runs on unless it checks for a
  // fatal failure.
  ASSERT_EQ(run.code, 0) << run.err;
}

fs::path CliFixture::lay_perch(const std::string& agent, const std::string& session,
                               std::optional<std::int64_t> pid) const {
  // The qualifier is needed: a bare lay_perch would find this member and not the free function.
  return testing::lay_perch(kivery(), agent, session,
                            pid.value_or(static_cast<std::int64_t>(testkit::current_process_id())));
}

void CliFixture::write_settings(std::string_view bytes) const {
  fs::create_directories(settings_file().parent_path());
  write_bytes(settings_file(), bytes);
}

fs::path CliFixture::copy_of_kiv(const fs::path& dir, const std::string& stem) const {
  fs::create_directories(dir);
  // Keeps the platform's suffix: stem "kiv2" becomes kiv2.exe where the built program ends in
  // .exe.
  fs::path copy = dir / (stem + kiv_executable().extension().string());
  fs::copy_file(kiv_executable(), copy);
  return copy;
}

}  // namespace kiv::testing
