#pragma once
// The perch's inbox: message files named "<stamp>-<n>.msg", where the stamp counts nanoseconds
// since 1970. A file may start with the line "__REPLY_TO__:<sender>"; the rest is the body.
//
// Concurrent hand-overs must not both take a file, so a hand-over first claims it by renaming it
// to "<name>.taken-<pid>". A claim whose process has died is offered again, so a crash between
// claim and hand-over loses nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/message.h"

namespace kiv {

struct InboxEntry {
  std::filesystem::path path;  // where the file lies now (its own name or a dead claim)
  std::string stem;            // the original name without ".msg"
  std::int64_t seconds = 0;    // the stamp (or the file's time when the name has none)
  std::int32_t nanos = 0;
};

// Sort order of hand-over: oldest stamp first, then by name.
bool older(const InboxEntry& a, const InboxEntry& b);

// The waiting files of `inbox_dir`, oldest first. Only regular files of kiv's own user count;
// symbolic links, directories and live claims are skipped, and another user's files are left
// with a notice (notices.h). A missing directory holds nothing.
std::vector<InboxEntry> waiting_messages(const std::filesystem::path& inbox_dir);

// Writes "<stamp_ns>-<pid>.msg" whole under a temporary name and renames it into place, so a
// hand-over never sees part of it. Returns the stem. Throws kiv::Error.
std::string write_inbox_message(const std::filesystem::path& inbox_dir, std::string_view from,
                                std::string_view body, std::int64_t stamp_ns);

// Splits file content into sender and body.
Message parse_inbox_message(const InboxEntry& entry, std::string_view content);

// One claimed file. Destroying an unfinished claim gives the file back under its own name.
class InboxClaim {
 public:
  // nullopt when another process claimed or removed it first. Throws kiv::Error otherwise.
  static std::optional<InboxClaim> take(const InboxEntry& entry);

  InboxClaim(InboxClaim&& other) noexcept;
  InboxClaim& operator=(InboxClaim&&) = delete;
  InboxClaim(const InboxClaim&) = delete;
  ~InboxClaim();

  // The message it holds; nullopt when its body is larger than kMaxMessageBytes (it is never
  // read whole). Throws kiv::Error when the file cannot be read.
  std::optional<Message> read() const;
  // Moves an oversized file out of the way as "<name>.too-big", where no hand-over looks, and
  // returns the diagnostic that says so. The claim is finished.
  std::string set_aside();
  // The message has been handed over: the file goes. Throws kiv::Error.
  void finish();

 private:
  InboxClaim(InboxEntry entry, std::filesystem::path claimed)
      : entry_(std::move(entry)), claimed_(std::move(claimed)) {}
  InboxEntry entry_;
  std::filesystem::path claimed_;  // empty once finished or moved from
};

}  // namespace kiv
