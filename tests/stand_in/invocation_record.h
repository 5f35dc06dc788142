#pragma once
// What one run of the stand-in saw, written under a record directory so that the black-box tests
// can judge the bytes the suite handed over: one numbered subdirectory per run, holding
//   args.json     the arguments after the program name, as a JSON array
//   env.json      HOME, USERPROFILE, QEL_HOME, KIV_SESSION_ID: a string each, or null if unset
//   stdin         the standard input bytes
//   parent_pid    the id of the process that started the stand-in, in decimal
//   tree/         a copy of the home ($HOME) with every file's bytes, taken before the run acts
// Portable: the parent's id comes from the platform layer, the copy from std::filesystem.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

inline constexpr const char* kRecordedVariables[] = {"HOME", "USERPROFILE", "QEL_HOME",
                                                     "KIV_SESSION_ID"};

struct InvocationRecord {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_bytes;
  std::string parent_pid;
  std::filesystem::path tree;  // the copy of the home
};

// Writes the record of the running process into a fresh subdirectory of `record_dir`.
void write_invocation_record(const std::filesystem::path& record_dir,
                             const std::vector<std::string>& args, const std::string& stdin_bytes);

// Reads every record under `record_dir`, in the order the runs started.
std::vector<InvocationRecord> read_invocation_records(const std::filesystem::path& record_dir);

}  // namespace stand_in
