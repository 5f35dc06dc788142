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
std::string render_messages(std::string_view agent, const std::vector<Message>& messages);

// What one message's line adds to a hook's output, at most: its markup once escaped for JSON
// (invalid UTF-8 counted as replacement characters).
std::size_t rendered_size(std::string_view agent, const Message& message);
// The most the frame around the messages (wrapper, reply hint, hook JSON) adds.
inline constexpr std::size_t kFrameReserve = 1024;

// Cuts `message` (body, left_out) so rendered_size() stays within `budget`, at a character
// boundary; `rest_id` must already be set, since the cut marker names it.
void cut_to_fit(std::string_view agent, Message& message, std::size_t budget);

}  // namespace kiv
