#include "kiv/store/told_once.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "kiv/os/files.h"
#include "kiv/os/private_dir.h"

namespace kiv {
namespace {

constexpr std::size_t kKeptLines = 256;

// FNV-1a: the same value from every build, unlike std::hash.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

Telling tell_once(const Kivery& kivery, std::string_view session_id, std::string_view problem) {
  // A directory of its own, so that rewriting the record leaves the kivery's modification time
  // (which lookups watch) alone.
  const auto dir = kivery.dir() / ".told";
  const auto file = dir / "sessions";
  const std::string entry =
      fmt::format("{:016x} {:016x}", stable_hash(session_id), stable_hash(problem));
  try {
    if (!path_exists(kivery.dir())) return Telling::kUnknown;
    const std::string text = read_own_file(file).value_or("");
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;  // a torn last line is no entry
      lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    for (const auto line : lines) {
      if (line == entry) return Telling::kAlready;
    }
    std::string kept;
    const std::size_t from = lines.size() >= kKeptLines ? lines.size() - kKeptLines + 1 : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
      fmt::format_to(std::back_inserter(kept), "{}\n", lines[i]);
    kept += entry + "\n";
    ensure_private_dir(dir, AtLink::kRefuse, true);
    write_file_atomic(file, kept);
    return Telling::kFirst;
  } catch (const std::exception&) {
    return Telling::kUnknown;
  }
}

}  // namespace kiv
