/*
 * Reduces a program path to a lower-case stem, then matches that against kiv's fixed name forms
 * and the running program's own name.
 */
#include "kiv/base/kiv_program.h"

#include <cctype>
#include <string>

namespace kiv {
namespace {

std::string stem_of(std::string_view program) {
  std::string name(program_file_name(program));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A file named just ".exe" keeps its name.
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

std::string_view program_file_name(std::string_view program) {
  const std::size_t slash = program.find_last_of("/\\");
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool is_kiv_program(std::string_view program, std::string_view own_name) {
  const std::string stem = stem_of(program);
  if (stem.empty()) return false;
  if (stem == "kiv") return true;
  // The size check keeps stem[4] in range; a bare "kiv-" falls through to the own-name comparison.
  if (stem.size() > 4 && stem.starts_with("kiv-") &&
      std::isdigit(static_cast<unsigned char>(stem[4]))) {
    return true;
  }
  // Both sides are reduced alike, so "/opt/Kiv2.exe" matches "kiv2".
  return !own_name.empty() && stem == stem_of(own_name);
}

}  // namespace kiv
