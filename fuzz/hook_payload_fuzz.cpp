// The hook payload reader on any bytes, fed in chunks of varying size as a pipe would: it never
// crashes, agrees with a whole-document parse, and what it takes always renders as valid JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.h"
#include "kiv/delivery/hook_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so token boundaries land anywhere in a read.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t offset = 0;
  const kiv::ByteSource source = [&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min({capacity, chunk, input.size() - offset});
    std::copy_n(input.data() + offset, n, buffer);
    offset += n;
    return n;
  };
  const kiv::HookPayload payload = kiv::read_hook_payload(source);
  fuzz::require(offset == input.size(), "the payload is drained to its end");

  const auto whole = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (payload.problem) {
    fuzz::require(whole.is_discarded(), "a problem only for input that does not parse");
    fuzz::require(!payload.session_id && !payload.hook_event_name, "a problem carries no fields");
  }
  if (!whole.is_discarded()) {
    fuzz::require(!payload.problem, "a document that parses is no problem");
    for (const char* key : {"session_id", "hook_event_name"}) {
      const bool in_whole = whole.is_object() && whole.contains(key) && whole[key].is_string();
      const auto& field =
          std::string_view(key) == "session_id" ? payload.session_id : payload.hook_event_name;
      if (in_whole) fuzz::require(field.has_value(), "a top-level string field is found");
      if (!whole.is_object()) fuzz::require(!field, "no fields from a non-object");
    }
  }

  const std::string line =
      kiv::render_hook_output(kiv::context_event(payload.hook_event_name).value_or("Stop"),
                              payload.session_id.value_or(""));
  fuzz::require(!line.empty() && line.back() == '\n', "one line");
  const auto rendered = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  fuzz::require(rendered.is_object() && rendered.size() == 1 &&
                    rendered["hookSpecificOutput"]["additionalContext"].is_string(),
                "the hook output is the host's object");
  return 0;
}
