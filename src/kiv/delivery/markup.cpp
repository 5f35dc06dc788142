#include "kiv/delivery/markup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kiv/base/name.h"
#include "kiv/base/visible.h"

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

namespace {

// `value` as `width` decimal digits, zero-padded; it is known to fit.
void append_digits(std::string& out, unsigned value, std::size_t width) {
  const std::size_t at = out.size();
  out.append(width, '0');
  for (std::size_t i = width; i > 0 && value > 0; --i, value /= 10)
    out[at + i - 1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string iso8601_utc(std::int64_t seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  const sys_seconds time{std::chrono::seconds{std::clamp(seconds, kFirst, kLast)}};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  // Written digit by digit: a hand-over writes one per message while it holds the spool's lock.
  std::string out;
  out.reserve(20);
  append_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += 'Z';
  return out;
}

namespace {

// A sender is a name of at most 64 bytes; what other writers put there is shown cut.
constexpr std::size_t kMaxFromShown = 128;

std::string element_head(std::string_view agent, const Message& message, std::string_view kiv) {
  std::string head = "<message id=\"";
  head += xml_escape(message.id);
  head += '"';
  if (!message.from.empty()) {
    head += " from=\"";
    head += xml_escape(std::string_view(message.from).substr(0, kMaxFromShown));
    if (message.from.size() > kMaxFromShown) head += "...";
    head += '"';
  }
  head += " sent=\"";
  head += iso8601_utc(message.sent);
  head += '"';
  if (message.left_out > 0) {
    head += fmt::format(" cut=\"{} of {} bytes left out; the whole message: {} show {} {}\"",
                        message.left_out, message.body.size() + message.left_out, xml_escape(kiv),
                        xml_escape(agent), xml_escape(message.rest_id));
  }
  head += '>';
  return head;
}

constexpr std::string_view kElementTail = "</message>\n";
constexpr std::string_view kWrapperTail = "</kiv_messages>";

std::string wrapper_head(std::string_view agent, std::size_t count) {
  return fmt::format("<kiv_messages to=\"{}\" count=\"{}\">\n", xml_escape(agent), count);
}

std::string reply_hint(std::string_view kiv, std::string_view sender, std::string_view agent) {
  return fmt::format("\nTo reply, pipe the text into: {} deliver {} {}", kiv, sender, agent);
}

// What the character at `at` adds once escaped for markup (unless `markup_escaped`, when it is
// markup already), and how many bytes of `text` it spans. An invalid byte becomes U+FFFD (3
// bytes, 1 unit) at most; in host units a character beyond the BMP takes two.
std::pair<std::size_t, std::size_t> escaped_cost(std::string_view text, std::size_t at,
                                                 bool markup_escaped, Measure measure) {
  const bool units = measure == Measure::kHostUnits;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return {units ? 1 : 3, 1};
    return {units ? (length == 4 ? 2 : 1) : length, length};
  }
  if (!markup_escaped) {
    if (c == '&') return {5, 1};
    if (c == '<' || c == '>') return {4, 1};
    if (c == '"') return {6, 1};
  }
  if (measure != Measure::kOutputBytes) return {1, 1};
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
    return {2, 1};
  return {c < 0x20 ? 6 : 1, 1};
}

std::size_t cost(std::string_view text, bool markup_escaped, Measure measure) {
  std::size_t total = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [size, span] = escaped_cost(text, at, markup_escaped, measure);
    total += size;
    at += span;
  }
  return total;
}

}  // namespace

std::size_t text_size(std::string_view text, Measure measure) {
  return cost(text, /*markup_escaped=*/true, measure);
}

std::size_t rendered_size(std::string_view agent, const Message& message, Measure measure,
                          std::string_view kiv) {
  return cost(element_head(agent, message, kiv), true, measure) +
         cost(kElementTail, true, measure) + cost(message.body, false, measure);
}

std::size_t frame_size(std::string_view agent, std::size_t max_messages, Measure measure,
                       std::string_view kiv) {
  const std::string longest_sender(kMaxNameLength, 'n');
  return cost(wrapper_head(agent, max_messages), true, measure) +
         cost(kWrapperTail, true, measure) +
         cost(reply_hint(kiv, longest_sender, agent), true, measure);
}

void cut_to_fit(std::string_view agent, Message& message, std::size_t budget, Measure measure,
                std::string_view kiv) {
  if (rendered_size(agent, message, measure, kiv) <= budget) return;
  const std::size_t whole = message.body.size() + message.left_out;
  Message frame = message;
  frame.body.clear();
  frame.left_out = whole;  // the widest counts the marker can show
  const std::size_t overhead = rendered_size(agent, frame, measure, kiv);
  const std::size_t room = budget > overhead ? budget - overhead : 0;
  std::size_t used = 0;
  std::size_t keep = 0;
  while (keep < message.body.size()) {
    const auto [size, span] = escaped_cost(message.body, keep, false, measure);
    if (used + size > room) break;
    used += size;
    keep += span;
  }
  message.left_out = whole - keep;
  message.body.resize(keep);
}

std::string render_messages(std::string_view agent, const std::vector<Message>& messages,
                            std::string_view kiv) {
  std::string out = wrapper_head(agent, messages.size());
  for (const auto& message : messages) {
    out += element_head(agent, message, kiv);
    out += xml_escape(message.body);
    out += kElementTail;
  }
  out += kWrapperTail;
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
  out += reply_hint(kiv, sender, agent);
  return out;
}

}  // namespace kiv
