#pragma once
// The text an agent reads: its messages wrapped in <kiv_messages>, every body and attribute
// escaped so no message can close or forge the markup.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/message.h"

namespace kiv {

// Escapes & < > " for element text and attribute values.
std::string xml_escape(std::string_view text);
// "2026-12-20T10:00:00Z" for Unix seconds, clamped to the years 0000 to 9999.
std::string iso8601_utc(std::int64_t seconds);
// <kiv_messages to=.. count=..> one <message> per line </kiv_messages>, then how to reply.
std::string render_messages(std::string_view agent, const std::vector<Message>& messages);

}  // namespace kiv
