// info.json as anything a crashed writer or another tool could leave: the reader never crashes,
// accepts only objects, and what it read renders and reads back the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.h"
#include "kiv/store/perch.h"

namespace {

bool same(const kiv::PerchInfo& a, const kiv::PerchInfo& b) {
  return a.kiv_id == b.kiv_id && a.started == b.started && a.mode == b.mode && a.pid == b.pid &&
         a.session_id == b.session_id && a.state == b.state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kiv::Kivery kivery(fuzz::scratch_dir() / "kivery");
  static const kiv::Perch perch = [] {
    kiv::Perch p = kivery.perch("fuzz-agent");
    fuzz::create_directories(p.dir());
    return p;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_file(perch.info_file(), text);

  const auto info = kiv::read_perch_info(perch);
  const auto whole = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  fuzz::require(info.has_value() == whole.is_object(), "info exactly for a JSON object");
  if (!info) return 0;

  fuzz::write_file(perch.info_file(), kiv::render_perch_info(*info));
  const auto again = kiv::read_perch_info(perch);
  fuzz::require(again && same(*info, *again), "rendered info reads back the same");
  return 0;
}
