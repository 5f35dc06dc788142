#pragma once
// Test fixtures that lay down what other writers leave in a kivery: a registered perch with the
// exact info.json text, a spool made with the table statement and a plain INSERT, inbox files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/platform/text.h"

namespace kiv::testing {

// A pid no process has, for a perch whose holder has ended: above the most any Linux system
// allows (2^22), and not a multiple of four, as every Windows process id is.
constexpr std::int64_t kEndedPid = 2147483646;

// <kivery>/<agent>/ with an empty inbox/, info.json and an empty ready. Returns the perch dir.
// The data home (the kivery's parent), the kivery, the perch and its inbox are left 0700.
std::filesystem::path lay_perch(const std::filesystem::path& kivery, const std::string& agent,
                                const std::string& session_id, std::int64_t pid);

// Opens (creating) the spool, creates the table, inserts one row, closes it again.
void seed_spool(const std::filesystem::path& spool, const std::string& from,
                const std::string& body, std::int64_t created_at, std::int64_t ttl_seconds);

// Rows with that delivered value.
std::int64_t count_rows(const std::filesystem::path& spool, int delivered);

// <perch>/inbox/<stamp>-99999.msg holding `content`. Returns the file's path.
std::filesystem::path write_inbox_file(const std::filesystem::path& perch, std::string_view stamp,
                                       std::string_view content);

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, the environment overrides on top of ours, and `input` on its
// standard input (a program that stops reading early is fine); waits for it and collects both
// outputs.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       std::string_view input = {});

// False where this user may not make symbolic links (unprivileged Windows): the test skips.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);
// True when a hook's standard output gives the model nothing: no output at all, or one JSON line
// that only tells the user something (its systemMessage).
bool hands_nothing_over(const std::string& hook_output);

// The lines of a program's output, without their line feeds.
using testkit::lines_of;

}  // namespace kiv::testing
