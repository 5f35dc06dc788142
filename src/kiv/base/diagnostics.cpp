/*
 * Collects warnings in order and drains them, together with the pending notices, into text shaped
 * by the voice.
 */
#include "kiv/base/diagnostics.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "kiv/base/notices.h"
#include "kiv/base/visible.h"

namespace kiv {
namespace {

// Escaping comes before the line feed is added, so that one stays a real line end.
std::string line(std::string_view text) { return fmt::format("kiv: {}\n", escape_controls(text)); }

}  // namespace

void Diagnostics::warn(std::string text) { said_.push_back(std::move(text)); }

bool Diagnostics::said_nothing() const { return said_.empty() && !notices_pending(); }

std::string Diagnostics::take_text() {
  // The exchange empties said_, so a second call does not repeat these warnings.
  std::vector<std::string> said = std::exchange(said_, {});
  const std::optional<std::string> notices = take_notices();
  std::string text;
  if (voice_ == Voice::kCommand) {
    for (const auto& s : said) text += line(s);
    if (notices) text += line(*notices);
    return text;
  }
  std::string one;
  for (const auto& s : said) one += (one.empty() ? "" : "; ") + s;
  // Warnings "a" and "b" with notice "n" give "kiv: a; b (also: n)"; a notice alone gives "kiv:
  // n".
  if (notices) one = one.empty() ? *notices : fmt::format("{} (also: {})", one, *notices);
  return one.empty() ? std::string() : line(one);
}

void Diagnostics::flush() {
  const std::string text = take_text();
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

}  // namespace kiv
