#pragma once
// The text an agent reads: its messages wrapped in <kiv_messages>, every body and attribute
// escaped so no message can close or forge the markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/message.h"

namespace kiv {

// Escapes & < > " for element text and attribute values.
std::string xml_escape(std::string_view text);
// "2026-12-20T10:00:00Z" for Unix seconds, clamped to the years 0000 to 9999.
std::string iso8601_utc(std::int64_t seconds);
// <kiv_messages to=.. count=..> one <message> per line </kiv_messages>, then how to reply.
// `kiv` is how the agent runs kiv, as the reply hint and a cut marker name it.
std::string render_messages(std::string_view agent, const std::vector<Message>& messages,
                            std::string_view kiv = "kiv");

// How a hand-over's size is counted.
enum class Measure {
  kOutputBytes,  // bytes once escaped for JSON (invalid UTF-8 counted as U+FFFD): output bounds
  kHostUnits,    // UTF-16 code units of the text itself, as a JavaScript host counts a string
  kUtf8Bytes,    // UTF-8 bytes of the text itself (invalid UTF-8 counted as U+FFFD)
};

// What `text`, put into a hook's context as it is, adds to it.
std::size_t text_size(std::string_view text, Measure measure);
// What one message's line adds to the markup, at most.
std::size_t rendered_size(std::string_view agent, const Message& message,
                          Measure measure = Measure::kOutputBytes, std::string_view kiv = "kiv");
// The most the frame around up to `max_messages` messages (wrapper, reply hint) adds.
std::size_t frame_size(std::string_view agent, std::size_t max_messages, Measure measure,
                       std::string_view kiv = "kiv");
// The most the hook's JSON adds around its context.
inline constexpr std::size_t kHookJsonReserve = 128;

// Cuts `message` (body, left_out) so rendered_size() stays within `budget`, at a character
// boundary; `rest_id` must already be set, since the cut marker names it.
void cut_to_fit(std::string_view agent, Message& message, std::size_t budget,
                Measure measure = Measure::kOutputBytes, std::string_view kiv = "kiv");

}  // namespace kiv
