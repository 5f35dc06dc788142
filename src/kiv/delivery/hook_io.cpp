#include "kiv/delivery/hook_io.h"

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kiv {
namespace {

// Finds the key "agent_id" in JSON text fed in pieces: the name in quotes, then white space
// and a colon. Inside a string a quote is escaped, so the quoted name is a key or a value.
class AgentIdKeyScan {
 public:
  bool found() const { return found_; }
  void feed(std::string_view text) {
    for (const char c : text) {
      if (found_) return;
      step(c);
    }
  }

 private:
  static constexpr std::string_view kQuotedName = "\"agent_id\"";
  void step(char c) {
    if (matched_ == kQuotedName.size()) {
      if (c == ':') {
        found_ = true;
        return;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
      matched_ = 0;
    }
    if (c == kQuotedName[matched_]) {
      ++matched_;
    } else {
      matched_ = c == '"' ? 1 : 0;
    }
  }

  std::size_t matched_ = 0;
  bool found_ = false;
};

// Reads a ByteSource through a buffer, remembering whether any byte besides JSON white space
// went through it. No stream: a stream's locale costs an idle hook a tenth of its time.
class SourceReader {
 public:
  explicit SourceReader(const ByteSource& source) : source_(source) {}

  bool saw_content() const { return saw_content_; }
  // The next byte, left in place; -1 at the end.
  int peek() {
    if (at_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  void take() { ++at_; }
  // Reads the rest of the source, what the parser left in the buffer first, through `scan`.
  void drain(AgentIdKeyScan& scan) {
    do {
      scan.feed(std::string_view(buffer_ + at_, end_ - at_));
      at_ = end_;
    } while (refill());
  }

 private:
  bool refill() {
    const std::size_t n = source_(buffer_, sizeof buffer_);
    if (n == 0) return false;
    for (std::size_t i = 0; i < n && !saw_content_; ++i) {
      const char c = buffer_[i];
      saw_content_ = c != ' ' && c != '\t' && c != '\n' && c != '\r';
    }
    at_ = 0;
    end_ = n;
    return true;
  }

  const ByteSource& source_;
  // Left uninitialised: zeroing it would touch (and fault in) every page of it, on every hook.
  char buffer_[64 * 1024];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool saw_content_ = false;
};

// The reader's bytes as the parser takes them: one at a time, each taken only as the parser
// moves past it, so that drain() sees every byte the parser did not. The default one is the end.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(SourceReader& reader) : reader_(&reader) {}

  char operator*() const { return static_cast<char>(reader_->peek()); }
  SourceIterator& operator++() {
    reader_->take();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SourceIterator& other) const { return at_end() == other.at_end(); }

 private:
  bool at_end() const { return reader_ == nullptr || reader_->peek() < 0; }

  SourceReader* reader_ = nullptr;
};

// Collects the two top-level strings and asks the parser to stop once both are known.
class PayloadSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Outcome { kRunning, kDone, kNotObject, kMalformed };

  explicit PayloadSax(HookPayload& payload) : payload_(payload) {}
  Outcome outcome() const { return outcome_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 0) return stop(Outcome::kNotObject);
    if (depth_ == 1 && target_ != nullptr && !target_->has_value()) *target_ = std::move(value);
    target_ = nullptr;
    if (payload_.session_id && payload_.hook_event_name) return stop(Outcome::kDone);
    return true;
  }
  bool start_object(std::size_t) override { return open(/*is_object=*/true); }
  bool start_array(std::size_t) override { return open(/*is_object=*/false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    target_ = nullptr;
    if (depth_ == 1) {
      if (name == "session_id") target_ = &payload_.session_id;
      if (name == "hook_event_name") target_ = &payload_.hook_event_name;
      if (name == "agent_id") payload_.from_subagent = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem_ = e.what();
    return stop(Outcome::kMalformed);
  }

  const std::string& problem() const { return problem_; }

 private:
  bool scalar() {
    target_ = nullptr;
    return depth_ == 0 ? stop(Outcome::kNotObject) : true;
  }
  bool open(bool is_object) {
    target_ = nullptr;
    if (depth_ == 0 && !is_object) return stop(Outcome::kNotObject);
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) return stop(Outcome::kDone);
    return true;
  }
  bool stop(Outcome outcome) {
    outcome_ = outcome;
    return false;
  }

  HookPayload& payload_;
  std::optional<std::string>* target_ = nullptr;
  std::size_t depth_ = 0;
  Outcome outcome_ = Outcome::kRunning;
  std::string problem_;
};

}  // namespace

HookPayload read_hook_payload(const ByteSource& source) {
  HookPayload payload;
  SourceReader reader(source);
  PayloadSax sax(payload);
  nlohmann::json::sax_parse(SourceIterator(reader), SourceIterator(), &sax,
                            nlohmann::json::input_format_t::json, /*strict=*/false);
  AgentIdKeyScan scan;
  reader.drain(scan);
  if (sax.outcome() == PayloadSax::Outcome::kMalformed && reader.saw_content()) {
    payload = HookPayload{};
    payload.problem = "hook payload is not valid JSON: " + sax.problem();
  } else if (sax.outcome() != PayloadSax::Outcome::kDone) {
    payload = HookPayload{};
  } else if (scan.found()) {
    payload.from_subagent = true;
  }
  return payload;
}

std::optional<std::string> context_event(const std::optional<std::string>& hook_event_name) {
  if (!hook_event_name) return "PostToolUse";
  // Gemini CLI's payloads name its own events: AfterTool after a tool call, BeforeAgent at a
  // prompt.
  if (*hook_event_name == "PostToolUse" || *hook_event_name == "UserPromptSubmit" ||
      *hook_event_name == "SessionStart" || *hook_event_name == "PostToolUseFailure" ||
      *hook_event_name == "AfterTool" || *hook_event_name == "BeforeAgent") {
    return *hook_event_name;
  }
  return std::nullopt;
}

namespace {

std::string hook_output(std::optional<std::string_view> event_name, std::string_view context,
                        std::optional<std::string_view> user_line) {
  nlohmann::ordered_json output = nlohmann::ordered_json::object();
  if (user_line) output["systemMessage"] = std::string(*user_line);
  if (event_name) {
    nlohmann::ordered_json inner;
    inner["hookEventName"] = std::string(*event_name);
    inner["additionalContext"] = std::string(context);
    output["hookSpecificOutput"] = std::move(inner);
  }
  return output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string render_hook_output(std::string_view event_name, std::string_view context) {
  return hook_output(event_name, context, std::nullopt);
}

std::string render_hook_output(std::string_view event_name, std::string_view context,
                               std::string_view user_line) {
  return hook_output(event_name, context, user_line);
}

std::string render_user_line(std::string_view user_line) {
  return hook_output(std::nullopt, {}, user_line);
}

}  // namespace kiv
