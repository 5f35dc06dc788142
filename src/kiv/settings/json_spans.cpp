#include "kiv/settings/json_spans.h"

#include <fmt/format.h>

#include <vector>

namespace kiv {
namespace {

// Deeper values than this are checked but not taken apart: kiv edits only a few levels down,
// and the check keeps its own stack, so a deep file costs memory, not the program's stack.
constexpr int kSpanDepth = 64;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads one value after another; fails at the first byte that JSON does not allow there.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
  }

  std::optional<JsonSpan> document() {
    skip_space();
    JsonSpan root;
    if (!read_value(root, 0)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return fail("more text after the JSON value");
    return root;
  }

  // Where and why reading stopped.
  std::string why() const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < error_at_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return fmt::format("{} at line {}, column {}", error_, line, column);
  }

 private:
  std::nullopt_t fail(std::string_view reason) {
    if (error_.empty()) {
      error_ = std::string(reason);
      error_at_ = at_;
    }
    return std::nullopt;
  }
  bool failed(std::string_view reason) {
    fail(reason);
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool read_value(JsonSpan& span, int depth) {
    skip_space();
    if (at_ >= text_.size()) return failed("the text ends where a value belongs");
    span.begin = at_;
    const char c = text_[at_];
    bool ok = false;
    if ((c == '{' || c == '[') && depth >= kSpanDepth) {
      span.kind = c == '{' ? JsonSpan::Kind::kObject : JsonSpan::Kind::kArray;
      ok = skip_nested();
    } else if (c == '{') {
      span.kind = JsonSpan::Kind::kObject;
      ok = read_object(span, depth);
    } else if (c == '[') {
      span.kind = JsonSpan::Kind::kArray;
      ok = read_array(span, depth);
    } else if (c == '"') {
      span.kind = JsonSpan::Kind::kString;
      ok = read_string(&span.text);
    } else {
      ok = read_scalar();
    }
    span.end = at_;
    return ok;
  }

  bool read_object(JsonSpan& span, int depth) {
    ++at_;
    if (take('}')) return true;
    do {
      skip_space();
      JsonMember member;
      member.key_begin = at_;
      if (at_ >= text_.size() || text_[at_] != '"') return failed("a key in quotes expected");
      if (!read_string(&member.key)) return false;
      if (!take(':')) return failed("':' expected after the key");
      if (!read_value(member.value, depth + 1)) return false;
      span.members.push_back(std::move(member));
    } while (take(','));
    return take('}') || failed("',' or '}' expected");
  }

  bool read_array(JsonSpan& span, int depth) {
    ++at_;
    if (take(']')) return true;
    do {
      JsonSpan element;
      if (!read_value(element, depth + 1)) return false;
      span.elements.push_back(std::move(element));
    } while (take(','));
    return take(']') || failed("',' or ']' expected");
  }

  // A container too deep to take apart, checked with a stack of its open brackets.
  bool skip_nested() {
    std::vector<char> closers;
    enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kAfterValue } want = Want::kValue;
    for (;;) {
      if (want == Want::kAfterValue && closers.empty()) return true;
      skip_space();
      if (at_ >= text_.size()) return failed("the text ends inside a value");
      const char c = text_[at_];
      switch (want) {
        case Want::kValueOrClose:
        case Want::kKeyOrClose:
          if (c == closers.back()) {
            ++at_;
            closers.pop_back();
            want = Want::kAfterValue;
            continue;
          }
          want = want == Want::kValueOrClose ? Want::kValue : Want::kKey;
          continue;
        case Want::kValue:
          if (c == '{' || c == '[') {
            ++at_;
            closers.push_back(c == '{' ? '}' : ']');
            want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          } else if (c == '"' ? read_string(nullptr) : read_scalar()) {
            want = Want::kAfterValue;
          } else {
            return false;
          }
          continue;
        case Want::kKey:
          if (c != '"') return failed("a key in quotes expected");
          if (!read_string(nullptr)) return false;
          if (!take(':')) return failed("':' expected after the key");
          want = Want::kValue;
          continue;
        case Want::kAfterValue:
          if (c == ',') {
            ++at_;
            want = closers.back() == '}' ? Want::kKey : Want::kValue;
          } else if (c == closers.back()) {
            ++at_;
            closers.pop_back();
          } else {
            return failed(closers.back() == '}' ? "',' or '}' expected" : "',' or ']' expected");
          }
          continue;
      }
    }
  }

  // A number or a literal.
  bool read_scalar() {
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_, literal.size()) == literal) {
        at_ += literal.size();
        return true;
      }
    }
    const std::size_t begin = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (at_ < text_.size() && is_digit(text_[at_])) {
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    } else {
      at_ = begin;
      return failed("a value expected");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_])) return failed("a digit expected");
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_])) return failed("a digit expected");
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    return true;
  }

  // Four hex digits after "\u", or -1.
  int code_unit_at(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = hex_value(text_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // One UTF-8 sequence of 2 to 4 bytes at at_, strictly: no overlong forms, no surrogates.
  bool take_utf8(std::string* out) {
    const auto byte = [&](std::size_t i) {
      return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
    };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return failed("a byte that is not UTF-8");
    }
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned b = byte(i);
      if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
        return failed("a byte that is not UTF-8");
      }
    }
    if (out) out->append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // A string at at_ (its opening quote), decoded into `out` unless that is null.
  bool read_string(std::string* out) {
    ++at_;
    for (;;) {
      if (at_ >= text_.size()) return failed("the text ends inside a string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return failed("a control character in a string");
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!take_utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        if (out) *out += c;
        ++at_;
        continue;
      }
      const char escaped = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
      if (const std::size_t i = kSimple.find(escaped); escaped != '\0' && i != kSimple.npos) {
        if (out) *out += kMeaning[i];
        at_ += 2;
        continue;
      }
      if (escaped != 'u') return failed("an unknown escape in a string");
      const int unit = code_unit_at(at_ + 2);
      if (unit < 0) return failed("four hex digits expected after \\u");
      at_ += 6;
      unsigned code = static_cast<unsigned>(unit);
      if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
        const int next = code_unit_at(at_ + 2);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(next) - 0xDC00);
          at_ += 6;
        }
      }
      // A surrogate without its partner is valid JSON text but no character.
      if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
      if (out) append_utf8(*out, code);
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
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

std::optional<JsonSpan> read_json_spans(std::string_view text, std::string* why) {
  Reader reader(text);
  auto root = reader.document();
  if (!root && why) *why = reader.why();
  return root;
}

}  // namespace kiv
