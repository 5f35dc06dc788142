// The markup an agent reads, with any sender, id and body: escaping is undone exactly by an XML
// reader's unescape, no value can open or close an element, the hook output stays JSON, and kiv
// never undercounts what the host counts of it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kiv/delivery/hook_io.h"
#include "kiv/delivery/markup.h"

namespace {

// The five predefined entities and nothing else; nullopt for a stray '&' or a raw '<', '>' or
// '"', which escaped text may never hold.
std::optional<std::string> xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '<' || c == '>' || c == '"') return std::nullopt;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& [entity, value] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += value;
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

// The text between `open` and the next `close` at or after `from`; advances `from` past it.
std::string_view between(std::string_view text, std::string_view open, std::string_view close,
                         std::size_t& from) {
  const std::size_t start = text.find(open, from);
  if (start == std::string_view::npos) fuzz::fail("markup piece missing");
  const std::size_t first = start + open.size();
  const std::size_t end = text.find(close, first);
  if (end == std::string_view::npos) fuzz::fail("markup piece not closed");
  from = end + close.size();
  return text.substr(first, end - first);
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Up to three NUL-separated fields: body, sender, id.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    fields.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos || fields.size() == 3) break;
    start = end + 1;
  }
  fields.resize(3);
  kiv::Message message;
  message.id = fields[2];
  message.from = fields[1];
  message.body = fields[0];
  message.sent = static_cast<std::int64_t>(size) * 977;

  for (const auto& field : fields) {
    const auto back = xml_unescape(kiv::xml_escape(field));
    fuzz::require(back && *back == field, "escaped text unescapes to the input");
  }

  const std::string markup = kiv::render_messages("fuzz-agent", {message});
  fuzz::require(occurrences(markup, "<message ") == 1 && occurrences(markup, "</message>") == 1 &&
                    occurrences(markup, "<kiv_messages ") == 1 &&
                    occurrences(markup, "</kiv_messages>") == 1,
                "exactly one of each element, whatever the values hold");
  std::size_t at = 0;
  const auto id = xml_unescape(between(markup, "<message id=\"", "\"", at));
  // No sender, no attribute; a long one is shown cut, with "...".
  std::optional<std::string> from = "";
  if (!message.from.empty()) from = xml_unescape(between(markup, " from=\"", "\"", at));
  const std::string from_shown =
      message.from.size() > 128 ? message.from.substr(0, 128) + "..." : message.from;
  between(markup, " sent=\"", "\">", at);
  const auto body = xml_unescape(between(markup, "", "</message>", at));
  fuzz::require(id == message.id && from == from_shown && body == message.body,
                "every value reads back from the markup");

  const auto output = nlohmann::json::parse(kiv::render_hook_output("PostToolUse", markup), nullptr,
                                            /*allow_exceptions=*/false);
  fuzz::require(!output.is_discarded(), "the hook output is JSON even for invalid UTF-8");
  bool valid_utf8 = true;
  try {
    (void)nlohmann::json(markup).dump();
  } catch (const nlohmann::json::type_error&) {
    valid_utf8 = false;
  }
  if (valid_utf8) {
    fuzz::require(output["hookSpecificOutput"]["additionalContext"] == markup,
                  "valid UTF-8 reaches the agent unchanged");
  }

  // What the host counts (UTF-16 units of the decoded context) is never more than kiv counted,
  // so a hand-over kiv sized to the host's cap stays whole.
  const auto context = output["hookSpecificOutput"]["additionalContext"].get<std::string>();
  std::size_t units = 0;
  for (const char c : context) {
    const auto byte = static_cast<unsigned char>(c);
    units +=
        static_cast<std::size_t>((byte & 0xc0) != 0x80) + static_cast<std::size_t>(byte >= 0xf0);
  }
  fuzz::require(units <= kiv::rendered_size("fuzz-agent", message, kiv::Measure::kHostUnits) +
                             kiv::frame_size("fuzz-agent", 1, kiv::Measure::kHostUnits),
                "the host's count of a context stays within kiv's");
  return 0;
}
