#include "kiv/settings/json_spans.h"

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

constexpr int kMaxDepth = 256;

// Walks text that nlohmann has already accepted as JSON; only positions are taken here, string
// values are decoded by nlohmann so escapes mean exactly what they mean to every other reader.
class SpanReader {
 public:
  explicit SpanReader(std::string_view text) : text_(text) {}

  std::optional<JsonSpan> document() {
    skip_space();
    auto value = read_value(0);
    if (!value) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::optional<std::string> read_string_token() {
    const std::size_t begin = at_;
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\') ++at_;
    }
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    const auto decoded = nlohmann::json::parse(text_.substr(begin, at_ - begin), nullptr, false);
    if (!decoded.is_string()) return std::nullopt;
    return decoded.get<std::string>();
  }

  std::optional<JsonSpan> read_value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skip_space();
    if (at_ >= text_.size()) return std::nullopt;
    JsonSpan span;
    span.begin = at_;
    const char c = text_[at_];
    if (c == '{') {
      span.kind = JsonSpan::Kind::kObject;
      ++at_;
      if (!take('}')) {
        do {
          skip_space();
          JsonMember member;
          member.key_begin = at_;
          auto key = read_string_token();
          if (!key || !take(':')) return std::nullopt;
          member.key = std::move(*key);
          auto value = read_value(depth + 1);
          if (!value) return std::nullopt;
          member.value = std::move(*value);
          span.members.push_back(std::move(member));
        } while (take(','));
        if (!take('}')) return std::nullopt;
      }
    } else if (c == '[') {
      span.kind = JsonSpan::Kind::kArray;
      ++at_;
      if (!take(']')) {
        do {
          auto value = read_value(depth + 1);
          if (!value) return std::nullopt;
          span.elements.push_back(std::move(*value));
        } while (take(','));
        if (!take(']')) return std::nullopt;
      }
    } else if (c == '"') {
      span.kind = JsonSpan::Kind::kString;
      auto text = read_string_token();
      if (!text) return std::nullopt;
      span.text = std::move(*text);
    } else {
      // A number or a literal: it runs to the next delimiter.
      while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' &&
             text_[at_] != ' ' && text_[at_] != '\t' && text_[at_] != '\n' && text_[at_] != '\r') {
        ++at_;
      }
    }
    span.end = at_;
    return span;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

const JsonMember* JsonSpan::member(std::string_view key) const {
  const JsonMember* found = nullptr;
  for (const auto& m : members) {
    if (m.key == key) found = &m;
  }
  return found;
}

std::size_t JsonSpan::size() const { return is_object() ? members.size() : elements.size(); }

std::size_t JsonSpan::item_begin(std::size_t i) const {
  return is_object() ? members[i].key_begin : elements[i].begin;
}

std::size_t JsonSpan::item_end(std::size_t i) const {
  return is_object() ? members[i].value.end : elements[i].end;
}

std::optional<JsonSpan> read_json_spans(std::string_view text) {
  // nlohmann decides what is JSON (strict UTF-8, no comments); the reader only finds positions.
  if (!nlohmann::json::accept(text)) return std::nullopt;
  return SpanReader(text).document();
}

}  // namespace kiv
