/*
 * Parses a strict subset of XML into a tree of XmlElement and throws std::runtime_error at the
 * first violation. The whole input is checked for encoding and forbidden characters first; then a
 * recursive descent moves one cursor, pos_, forward through the root element. Because that scan
 * comes first, the parsing steps copy raw bytes without checking them again. The input is only
 * viewed, while names, values and text are copied out of it.
 */
#include "testkit/xml_check.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

#include "testkit/platform/text.h"

namespace testkit::testing {
namespace {

// ASCII only: a byte of a multi-byte character is refused at the start of a name and ends one
// already begun.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The Char production of XML 1.0.
bool is_xml_char(std::uint32_t cp) {
  // The gap from 0xD800 to 0xDFFF keeps surrogates out, so append_utf8 is not handed a value
  // without a UTF-8 form.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, 0x20AC becomes 0xE2 0x82 0xAC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}

  XmlElement document() {
    if (!is_valid_utf8(doc_)) fault("not UTF-8");
    check_characters();
    // The declaration is skipped unread, so its version and encoding have no effect. It must begin
    // at byte 0: after leading white space, element() meets the '?' and fails for want of a name.
    if (doc_.substr(0, 5) == "<?xml") {
      const auto end = doc_.find("?>");
      if (end == std::string_view::npos) fault("unterminated declaration");
      pos_ = end + 2;
    }
    skip_space();
    if (!at('<')) fault("no root element");
    XmlElement root = element();
    skip_space();
    if (pos_ != doc_.size()) fault("content after the root element");
    return root;
  }

 private:
  [[noreturn]] void fault(std::string_view what) const {
    throw std::runtime_error(fmt::format("malformed XML at byte {}: {}", pos_, what));
  }

  // Raw characters outside the Char production, including U+FFFE and U+FFFF.
  void check_characters() const {
    for (std::size_t i = 0; i < doc_.size(); ++i) {
      // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and pass for control
      // characters.
      const auto byte = static_cast<unsigned char>(doc_[i]);
      if (byte < 0x20 && !is_space(doc_[i])) {
        throw std::runtime_error(fmt::format("malformed XML: control character {:#x}", byte));
      }
      if (doc_.compare(i, 3, "\xEF\xBF\xBE") == 0 || doc_.compare(i, 3, "\xEF\xBF\xBF") == 0) {
        throw std::runtime_error("malformed XML: U+FFFE or U+FFFF");
      }
    }
  }

  // False at the end of input, so callers need no bounds test of their own.
  bool at(char c) const { return pos_ < doc_.size() && doc_[pos_] == c; }
  void expect(char c) {
    if (!at(c)) fault(fmt::format("expected '{}'", c));
    ++pos_;
  }
  void skip_space() {
    while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
  }

  std::string name() {
    if (pos_ >= doc_.size() || !is_name_start(doc_[pos_])) fault("expected a name");
    const std::size_t start = pos_;
    while (pos_ < doc_.size() && is_name_char(doc_[pos_])) ++pos_;
    return std::string(doc_.substr(start, pos_ - start));
  }

  // After '&': one predefined entity or character reference, appended resolved.
  void reference(std::string& out) {
    // pos_ stays just after the '&' until the reference is resolved, so a fault reports where it
    // began.
    const auto end = doc_.find(';', pos_);
    if (end == std::string_view::npos) fault("unterminated reference");
    const std::string_view ref = doc_.substr(pos_, end - pos_);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string digits(ref.substr(hex ? 2 : 1));
      // stoul would accept a sign or leading blanks, so the digits are checked first. Eight hex
      // digits reach at most 0xFFFFFFFF, which fits the cast. For "#x41" the digits are "41",
      // giving 65, 'A'; a capital 'X' fails here as a non-decimal digit.
      if (digits.empty() ||
          digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
              std::string::npos ||
          digits.size() > 8) {
        fault("bad character reference");
      }
      const auto cp = static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
      if (!is_xml_char(cp)) fault("character reference to a character XML forbids");
      append_utf8(out, cp);
    } else {
      fault(fmt::format("unknown entity '{}'", ref));
    }
    pos_ = end + 1;
  }

  std::string attribute_value() {
    if (!at('"') && !at('\'')) fault("attribute value not quoted");
    const char quote = doc_[pos_++];
    std::string value;
    while (!at(quote)) {
      if (pos_ >= doc_.size()) fault("unterminated attribute value");
      const char c = doc_[pos_++];
      if (c == '<') fault("'<' in an attribute value");
      if (c == '&') {
        reference(value);
      } else {
        // Only raw white space turns into a blank; a line feed written as a character reference is
        // appended by reference() and stays.
        value += is_space(c) ? ' ' : c;  // attribute value normalisation
      }
    }
    ++pos_;
    return value;
  }

  XmlElement element() {
    expect('<');
    XmlElement e;
    e.name = name();
    for (;;) {
      // Noted before the white space is skipped: a="1"b="2" fails below, while '/' or '>' may
      // follow directly.
      const bool spaced = pos_ < doc_.size() && is_space(doc_[pos_]);
      skip_space();
      if (at('/')) {
        ++pos_;
        expect('>');
        return e;
      }
      if (at('>')) {
        ++pos_;
        break;
      }
      if (!spaced) fault("attributes must be separated by white space");
      std::string key = name();
      skip_space();
      expect('=');
      skip_space();
      // Keeps keys unique, so attribute() can stop at its first match.
      if (e.attribute(key)) fault(fmt::format("attribute '{}' given twice", key));
      e.attributes.emplace_back(std::move(key), attribute_value());
    }
    for (;;) {
      if (pos_ >= doc_.size()) fault(fmt::format("element '{}' not closed", e.name));
      if (doc_.compare(pos_, 2, "</") == 0) {
        pos_ += 2;
        if (name() != e.name) fault(fmt::format("end tag does not match '{}'", e.name));
        skip_space();
        expect('>');
        return e;
      }
      const char c = doc_[pos_];
      if (c == '<') {
        if (doc_.compare(pos_, 2, "<!") == 0 || doc_.compare(pos_, 2, "<?") == 0) {
          fault("comments, sections and instructions are not expected here");
        }
        // The nested call consumes the child's own end tag, so the loop resumes just after it.
        e.children.push_back(element());
      } else if (c == '&') {
        ++pos_;
        reference(e.text);
      } else if (c == '>' && pos_ >= 2 && doc_.compare(pos_ - 2, 3, "]]>") == 0) {
        // The test looks back in the source, not in e.text, so a '>' written as a reference may
        // follow "]]".
        fault("']]>' in text");
      } else {
        // Text around children runs together: "a", a child, then "c" leaves "ac", and the child's
        // position is not kept.
        e.text += c;
        ++pos_;
      }
    }
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
};

}  // namespace

// A missing attribute gives nullopt, an empty one an empty string.
std::optional<std::string> XmlElement::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Searches direct children only, in document order. The pointers lead into this element's
// children, so they dangle once it is destroyed or that list is changed.
std::vector<const XmlElement*> XmlElement::children_named(std::string_view child_name) const {
  std::vector<const XmlElement*> found;
  for (const XmlElement& child : children) {
    if (child.name == child_name) found.push_back(&child);
  }
  return found;
}

XmlElement parse_xml_document(std::string_view document) { return Reader(document).document(); }

}  // namespace testkit::testing
