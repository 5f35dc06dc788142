// An inbox file with any name and any content: the listing never crashes and reads the stamp
// sensibly, and the parse splits sender and body without losing or inventing a byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kiv/store/inbox.h"

namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

// A name the file system takes as one component.
bool usable_name(std::string_view name) {
  return !name.empty() && name.size() < 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void check_parse(const kiv::InboxEntry& entry, std::string_view content) {
  const kiv::Message message = kiv::parse_inbox_message(entry, content);
  fuzz::require(message.id == entry.stem && message.sent == entry.seconds,
                "id and time from the name");
  fuzz::require(message.from.find('\n') == std::string::npos, "the sender is one line");
  if (content.substr(0, kReplyTo.size()) != kReplyTo) {
    fuzz::require(message.from.empty() && message.body == content, "no marker: all body");
    return;
  }
  // Marker, sender, an optional CR, LF, body: nothing else may be dropped.
  const std::string lf = kReplyTo.data() + message.from + "\n";
  const std::string crlf = kReplyTo.data() + message.from + "\r\n";
  const bool joined =
      std::string(content) == lf + message.body || std::string(content) == crlf + message.body ||
      (message.body.empty() && (content == std::string(kReplyTo) + message.from ||
                                content == std::string(kReplyTo) + message.from + "\r"));
  fuzz::require(joined, "marker, sender and body make up the content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path inbox = [] {
    auto dir = fuzz::scratch_dir() / "inbox";
    fuzz::create_directories(dir);
    return dir;
  }();
  // Name and content are split at the first NUL. Without one, everything is content, parsed in
  // memory only; with one, the file goes through the listing as well.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view content =
      split == std::string_view::npos ? input : input.substr(split + 1);

  kiv::InboxEntry synthetic;
  synthetic.stem = "x";
  check_parse(synthetic, content);
  if (split == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, split);
  if (!usable_name(name)) return 0;

  std::filesystem::remove_all(inbox);
  fuzz::create_directories(inbox);
  fuzz::write_file(inbox / std::string(name), content);
  const auto entries = kiv::waiting_messages(inbox);
  fuzz::require(entries.size() <= 1, "one file, at most one entry");
  for (const auto& entry : entries) {
    fuzz::require(entry.nanos >= 0 && entry.nanos < 1'000'000'000, "nanoseconds within a second");
    fuzz::require(entry.seconds >= 0, "no stamp before 1970");
    fuzz::require(name.starts_with(entry.stem + ".msg"), "the stem is the name before .msg");
    check_parse(entry, fuzz::read_file(entry.path));
  }
  return 0;
}
