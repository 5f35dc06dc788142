/*
 * Lists, claims, reads and retires the message files of an inbox directory. waiting_messages
 * filters the directory and sorts what is left by stamp; an entry then goes to InboxClaim::take,
 * which renames the file to a name carrying this process's pid. read() turns the claimed file into
 * a Message, after which finish() removes it or set_aside() renames it, while a claim dropped
 * before either puts the file back. Processes share nothing but the file names, so the rename is
 * what decides who owns a message.
 */
#include "kiv/store/inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <tuple>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/base/notices.h"
#include "kiv/os/dir_files.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"

namespace kiv {
namespace {

constexpr std::string_view kExtension = ".msg";
constexpr std::string_view kClaimTag = ".taken-";
constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::string_view kAsideTag = ".too-big";
// A file holds a body of up to kMaxMessageBytes after its reply line ("\r\n" at the most).
constexpr std::size_t kMaxFileBytes = kMaxMessageBytes + kReplyTo.size() + kMaxNameLength + 2;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Reads the leading decimal stamp (nanoseconds since 1970); false when the stem has none.
bool parse_stamp(std::string_view stem, std::int64_t& seconds, std::int32_t& nanos) {
  // find_first_not_of gives npos for a stem of digits only; min turns that into the full length.
  const std::size_t digits = std::min(stem.find_first_not_of("0123456789"), stem.size());
  if (digits == 0) return false;
  const std::string_view stamp = stem.substr(0, digits);
  // The last nine digits are the nanoseconds and what stands before them the seconds:
  // "1797732449186930203" has 19 digits, so split is 10 and gives 1797732449 s and 186930203 ns.
  // With nine digits or fewer the seconds stay 0.
  const std::size_t split = digits > 9 ? digits - 9 : 0;
  std::int64_t whole = 0;
  std::int32_t part = 0;
  if (split > 0) {
    if (std::from_chars(stamp.data(), stamp.data() + split, whole).ec != std::errc()) {
      // Seconds too large for 64 bits become the maximum, so such a file sorts last instead of
      // first, as the untouched 0 would make it.
      whole = std::numeric_limits<std::int64_t>::max();
    }
  }
  std::from_chars(stamp.data() + split, stamp.data() + digits, part);
  seconds = whole;
  nanos = part;
  return true;
}

std::int64_t file_time_seconds(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  // A file whose time cannot be read counts as written in 1970 and so sorts among the oldest.
  if (ec) return 0;
  const auto system = std::chrono::file_clock::to_sys(written);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// The entry for a listed file name, or nullopt when it is no waiting message.
std::optional<InboxEntry> entry_for(const std::filesystem::path& path) {
  std::string name = path_text(path.filename());
  // For "4-99999.msg.taken-2000000000" the pid is 2000000000. If that process is alive, or the
  // tail is no whole number, the file is skipped; otherwise the tag is cut off and the checks
  // below see "4-99999.msg". This process's own claims count as live too.
  if (const auto tag = name.rfind(kClaimTag); tag != std::string::npos) {
    os::Pid owner = 0;
    const auto* first = name.data() + tag + kClaimTag.size();
    const auto* last = name.data() + name.size();
    const auto [end, ec] = std::from_chars(first, last, owner);
    if (ec != std::errc() || end != last || os::pid_alive(owner)) return std::nullopt;
    name.resize(tag);
  }
  if (!ends_with(name, kExtension) || name.size() == kExtension.size()) return std::nullopt;
  InboxEntry entry;
  // The path keeps the claim tag that the stem has lost, because take() must rename the file from
  // where it lies now.
  entry.path = path;
  entry.stem = name.substr(0, name.size() - kExtension.size());
  if (!parse_stamp(entry.stem, entry.seconds, entry.nanos)) entry.seconds = file_time_seconds(path);
  return entry;
}

// A file another user put here is never handed over: its __REPLY_TO__ line could name any
// sender. It stays where it is, and the run says so.
bool trusted(const std::filesystem::path& path) {
  os::PathFacts facts;
  try {
    facts = os::inspect_path(path, /*follow_link=*/false);
  } catch (const std::system_error&) {
    return false;
  }
  if (!facts.exists || facts.is_link) return false;
  if (!facts.owned_by_user) {
    note(
        fmt::format("left {} in the inbox: another user ({}) owns it, and kiv hands over "
                    "only files of its own user",
                    path_text(path), facts.owner_text));
    return false;
  }
  return true;
}

}  // namespace

bool older(const InboxEntry& a, const InboxEntry& b) {
  return std::tie(a.seconds, a.nanos, a.stem) < std::tie(b.seconds, b.nanos, b.stem);
}

std::vector<InboxEntry> waiting_messages(const std::filesystem::path& inbox_dir) {
  std::vector<InboxEntry> entries;
  for (const std::filesystem::path& file : os::regular_files_in(inbox_dir)) {
    auto entry = entry_for(file);
    // entry_for goes first, so the notice about another user's file appears only for names that
    // would count as messages.
    if (entry && trusted(entry->path)) entries.push_back(std::move(*entry));
  }
  std::sort(entries.begin(), entries.end(), older);
  return entries;
}

std::string write_inbox_message(const std::filesystem::path& inbox_dir, std::string_view from,
                                std::string_view body, std::int64_t stamp_ns) {
  std::string stem = fmt::format("{}-{}", stamp_ns, os::current_pid());
  write_file_atomic(inbox_dir / utf8_path(stem + std::string(kExtension)),
                    fmt::format("{}{}\n{}", kReplyTo, from, body));
  return stem;
}

Message parse_inbox_message(const InboxEntry& entry, std::string_view content) {
  Message message;
  message.id = entry.stem;
  message.sent = entry.seconds;
  if (content.substr(0, kReplyTo.size()) == kReplyTo) {
    content.remove_prefix(kReplyTo.size());
    // Without a newline the whole content is the sender: line_end is then the size, and the min
    // further down keeps the removal in bounds and leaves an empty body.
    const std::size_t line_end = std::min(content.find('\n'), content.size());
    std::string_view sender = content.substr(0, line_end);
    if (ends_with(sender, "\r")) sender.remove_suffix(1);
    message.from = std::string(sender);
    content.remove_prefix(std::min(line_end + 1, content.size()));
  }
  message.body = std::string(content);
  return message;
}

std::optional<InboxClaim> InboxClaim::take(const InboxEntry& entry) {
  auto claimed =
      entry.path.parent_path() /
      utf8_path(fmt::format("{}{}{}{}", entry.stem, kExtension, kClaimTag, os::current_pid()));
  // Of several processes renaming the same source only one can succeed; for the others it is gone,
  // which is an ordinary loss and not an error.
  const Moved moved = try_rename(entry.path, claimed);
  if (moved.gone) return std::nullopt;
  if (!moved.done) {
    throw failure(fmt::format("cannot take inbox file {}: {}", path_text(entry.path), moved.why));
  }
  return InboxClaim(entry, std::move(claimed));
}

InboxClaim::InboxClaim(InboxClaim&& other) noexcept
    : entry_(std::move(other.entry_)), claimed_(std::move(other.claimed_)) {
  // A moved-from path has no guaranteed value, so it is emptied here; otherwise the source's
  // destructor could give back a file that the new object still holds.
  other.claimed_.clear();
}

InboxClaim::~InboxClaim() {
  if (claimed_.empty()) return;
  // The target is built from the stem, so a file taken over from a dead claim returns under its
  // plain ".msg" name. A destructor must not throw, so the result is dropped.
  try_rename(claimed_,
             entry_.path.parent_path() / utf8_path(entry_.stem + std::string(kExtension)));
}

std::optional<Message> InboxClaim::read() const {
  // One byte past the limit tells an oversized file without loading it whole.
  const auto content = read_own_file(claimed_, kMaxFileBytes + 1);
  if (!content) {
    throw failure(fmt::format("cannot read inbox file {}", path_text(entry_.path)));
  }
  if (content->size() > kMaxFileBytes) return std::nullopt;
  Message message = parse_inbox_message(entry_, *content);
  // The file limit leaves room for the longest reply line. With a shorter one, or none, a file
  // within that limit can still hold a body over kMaxMessageBytes, hence this second check.
  if (message.body.size() > kMaxMessageBytes) return std::nullopt;
  return message;
}

std::string InboxClaim::set_aside() {
  const auto aside = entry_.path.parent_path() /
                     utf8_path(entry_.stem + std::string(kExtension) + std::string(kAsideTag));
  const Moved moved = try_rename(claimed_, aside);
  if (!moved.done) {
    // Left claimed: the claim's owner is gone once this process ends, so it comes back; say so.
    claimed_.clear();
    return fmt::format("inbox file {} is larger than 1 MiB and cannot be set aside: {}",
                       path_text(entry_.path), moved.why);
  }
  claimed_.clear();
  return fmt::format("inbox file {} is larger than 1 MiB; set aside as {}", path_text(entry_.path),
                     path_text(aside.filename()));
}

void InboxClaim::finish() {
  // Removal comes before the clear: if it throws, claimed_ is still set and the destructor gives
  // the file back.
  remove_if_present(claimed_);
  claimed_.clear();
}

}  // namespace kiv
