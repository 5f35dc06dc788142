/*
 * Keeps one directory per run, so that a test process can later read what each run of another
 * program was given. The writer claims the next free number, then fills that directory with the
 * arguments, chosen environment variables, standard input, parent id and a copy of the home. The
 * reader walks the same layout back into structs. The two sides share only the file names and
 * formats, so a change to one needs the same change in the other.
 */
#include "invocation_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "testkit/platform/current_process.h"
#include "testkit/platform/files.h"

namespace stand_in {
namespace {

namespace fs = std::filesystem;

using testkit::read_file;
using testkit::write_file;

// Runs may overlap (scenarios in parallel), so each claims its number by creating the directory.
fs::path claim_run_directory(const fs::path& record_dir) {
  fs::create_directories(record_dir);
  for (int index = 0;; ++index) {
    fs::path candidate = record_dir / fmt::format("{:05}", index);
    // create_directory returns false when the directory is already there, so just one of two
    // racing runs gets true and the other moves on: with 00000 and 00001 taken, the result is
    // 00002.
    if (fs::create_directory(candidate)) return candidate;
  }
}

}  // namespace

void write_invocation_record(const fs::path& record_dir, const std::vector<std::string>& args,
                             const std::string& stdin_bytes) {
  const fs::path run = claim_run_directory(record_dir);

  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const char* name : kRecordedVariables) {
    const char* value = std::getenv(name);
    env[name] = value ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
  }
  // Arguments and variables may hold bytes that are not UTF-8; a strict dump would throw on them,
  // while this one writes U+FFFD in their place.
  const auto replace = nlohmann::ordered_json::error_handler_t::replace;
  write_file(run / "args.json", nlohmann::ordered_json(args).dump(-1, ' ', false, replace));
  write_file(run / "env.json", env.dump(-1, ' ', false, replace));
  write_file(run / "stdin", stdin_bytes);
  write_file(run / "parent_pid", std::to_string(testkit::parent_process_id()));

  // Copied onto a directory that does not exist yet: Windows' fs::copy will not copy into one.
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::is_directory(home)) {
    fs::copy(home, run / "tree", fs::copy_options::recursive);
  } else {
    fs::create_directory(run / "tree");
  }
}

std::vector<InvocationRecord> read_invocation_records(const fs::path& record_dir) {
  std::vector<fs::path> runs;
  if (fs::exists(record_dir)) {
    for (const auto& entry : fs::directory_iterator(record_dir)) runs.push_back(entry.path());
  }
  // directory_iterator gives no set order. The zero-padded names sort as text in number order up
  // to 99999.
  std::sort(runs.begin(), runs.end());

  std::vector<InvocationRecord> records;
  for (const fs::path& run : runs) {
    InvocationRecord record;
    record.args =
        nlohmann::json::parse(read_file(run / "args.json")).get<std::vector<std::string>>();
    const nlohmann::json env = nlohmann::json::parse(read_file(run / "env.json"));
    for (const auto& [name, value] : env.items()) {
      record.env[name] =
          value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    }
    record.stdin_bytes = read_file(run / "stdin");
    record.parent_pid = read_file(run / "parent_pid");
    record.tree = run / "tree";
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace stand_in
