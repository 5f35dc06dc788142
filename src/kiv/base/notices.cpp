/*
 * Collects remarks from anywhere in the process in one mutex-guarded store and hands them out as a
 * single line. The note functions add text and raise an atomic flag; take_notices joins what has
 * gathered, empties the store and lowers the flag. Both sides change the flag while holding the
 * mutex, so it agrees with the lists whenever the lock is free.
 */
#include "kiv/base/notices.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kiv {
namespace {

struct Notices {
  std::mutex mutex;
  std::vector<std::string> made_private;
  bool without_modes = false;  // where there are no mode bits (Windows), none is named
  std::vector<std::string> others;
};

// Built on the first call, which is why the flag below lives outside it.
Notices& notices() {
  static Notices instance;
  return instance;
}

// Whether anything waits to be said, known without making the notices: an idle hook asks.
std::atomic<bool> pending{false};

void add_once(std::vector<std::string>& list, std::string text) {
  for (const auto& existing : list) {
    if (existing == text) return;
  }
  list.push_back(std::move(text));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

void note_made_private(const std::string& dir_text, const std::string& old_mode) {
  Notices& n = notices();
  const std::lock_guard lock(n.mutex);
  // Windows has no mode bits to show.
  if (old_mode.empty()) n.without_modes = true;
  pending = true;
  // Duplicates are judged on the finished text, so one directory noted with two different old
  // modes is listed twice.
  add_once(n.made_private, !old_mode.empty()
                               ? fmt::format("{} (was {})", dir_text, old_mode)
                               : fmt::format("{} (was open to other users)", dir_text));
}

void note(const std::string& text) {
  Notices& n = notices();
  const std::lock_guard lock(n.mutex);
  pending = true;
  add_once(n.others, text);
}

// Takes no lock, so the answer may be outdated as soon as another thread notes something.
bool notices_pending() { return pending; }

std::optional<std::string> take_notices() {
  Notices& n = notices();
  const std::lock_guard lock(n.mutex);
  std::vector<std::string> parts;
  if (!n.made_private.empty()) {
    // One note without a mode switches the wording for the whole group to "owner only".
    parts.push_back(fmt::format("other users could reach {}: made private ({})",
                                joined(n.made_private, ", "),
                                n.without_modes ? "owner only" : "0700"));
  }
  parts.insert(parts.end(), n.others.begin(), n.others.end());
  n.made_private.clear();
  n.without_modes = false;
  n.others.clear();
  pending = false;
  if (parts.empty()) return std::nullopt;
  return joined(parts, "; ");
}

}  // namespace kiv
