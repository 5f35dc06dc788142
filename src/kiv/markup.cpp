#include "kiv/markup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "kiv/name.h"

namespace kiv {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string iso8601_utc(std::int64_t seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  const sys_seconds time{std::chrono::seconds{std::clamp(seconds, kFirst, kLast)}};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

namespace {

// A sender is a name of at most 64 bytes; what other writers put there is shown cut.
constexpr std::size_t kMaxFromShown = 128;

std::string element_head(std::string_view agent, const Message& message) {
  std::string from;
  if (!message.from.empty()) {
    const bool long_from = message.from.size() > kMaxFromShown;
    from = fmt::format(" from=\"{}{}\"",
                       xml_escape(std::string_view(message.from).substr(0, kMaxFromShown)),
                       long_from ? "..." : "");
  }
  std::string cut;
  if (message.left_out > 0) {
    cut = fmt::format(" cut=\"{} bytes left out; the whole message: kiv show {} {}\"",
                      message.left_out, xml_escape(agent), xml_escape(message.rest_id));
  }
  return fmt::format("<message id=\"{}\"{} sent=\"{}\"{}>", xml_escape(message.id), from,
                     iso8601_utc(message.sent), cut);
}

constexpr std::string_view kElementTail = "</message>\n";

// Bytes of `c` once escaped for markup and then for JSON (U+FFFD for an invalid byte).
std::size_t escaped_cost(unsigned char c) {
  switch (c) {
    case '&':
      return 5;
    case '<':
    case '>':
      return 4;
    case '"':
      return 6;
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      if (c < 0x20) return 6;
      if (c >= 0x80) return 3;  // at most: a valid sequence costs its own length
      return 1;
  }
}

// Bytes of text already escaped for markup, once escaped for JSON.
std::size_t json_cost(std::string_view markup) {
  std::size_t cost = 0;
  for (const char c : markup) {
    const auto byte = static_cast<unsigned char>(c);
    cost += (c == '"' || c == '\\' || byte < 0x20) ? escaped_cost(byte) : (byte >= 0x80 ? 3 : 1);
  }
  return cost;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::size_t rendered_size(std::string_view agent, const Message& message) {
  std::size_t cost = json_cost(element_head(agent, message)) + json_cost(kElementTail);
  for (const char c : message.body) cost += escaped_cost(static_cast<unsigned char>(c));
  return cost;
}

void cut_to_fit(std::string_view agent, Message& message, std::size_t budget) {
  if (rendered_size(agent, message) <= budget) return;
  const std::size_t whole = message.body.size() + message.left_out;
  Message frame = message;
  frame.body.clear();
  frame.left_out = whole;  // the widest count the marker can show
  const std::size_t overhead = rendered_size(agent, frame);
  const std::size_t room = budget > overhead ? budget - overhead : 0;
  std::size_t used = 0;
  std::size_t keep = 0;
  while (keep < message.body.size()) {
    const std::size_t cost = escaped_cost(static_cast<unsigned char>(message.body[keep]));
    if (used + cost > room) break;
    used += cost;
    ++keep;
  }
  while (keep > 0 && keep < message.body.size() && continuation(message.body[keep])) --keep;
  message.left_out = whole - keep;
  message.body.resize(keep);
}

std::string render_messages(std::string_view agent, const std::vector<Message>& messages) {
  std::string out =
      fmt::format("<kiv_messages to=\"{}\" count=\"{}\">\n", xml_escape(agent), messages.size());
  for (const auto& message : messages) {
    out += element_head(agent, message);
    out += xml_escape(message.body);
    out += kElementTail;
  }
  out += "</kiv_messages>";
  // Messages without a sender (an inbox file with no reply line) have nobody to answer. Name the
  // sender only when there is exactly one and it is a name kiv accepts.
  std::vector<std::string_view> senders;
  for (const auto& message : messages) {
    if (!message.from.empty()) senders.push_back(message.from);
  }
  if (senders.empty()) return out;
  std::string_view sender = "SENDER";
  if (is_valid_name(senders.front()) &&
      std::all_of(senders.begin(), senders.end(),
                  [&](std::string_view s) { return s == senders.front(); })) {
    sender = senders.front();
  }
  out += fmt::format("\nTo reply, pipe the text into: kiv deliver {} {}", sender, agent);
  return out;
}

}  // namespace kiv
