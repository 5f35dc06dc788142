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

std::string render_messages(std::string_view agent, const std::vector<Message>& messages) {
  std::string out =
      fmt::format("<kiv_messages to=\"{}\" count=\"{}\">\n", xml_escape(agent), messages.size());
  for (const auto& message : messages) {
    const std::string from =
        message.from.empty() ? "" : fmt::format(" from=\"{}\"", xml_escape(message.from));
    out += fmt::format("<message id=\"{}\"{} sent=\"{}\">{}</message>\n", xml_escape(message.id),
                       from, iso8601_utc(message.sent), xml_escape(message.body));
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
