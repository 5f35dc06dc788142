#pragma once
// Where each value of a JSON document lies in its text, so that kiv can change one part of a
// file the user edits by hand and leave every other byte as it was.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct JsonMember;

struct JsonSpan {
  enum class Kind { kObject, kArray, kString, kOther };
  Kind kind = Kind::kOther;
  std::size_t begin = 0;            // first byte of the value
  std::size_t end = 0;              // one past its last byte (the closing bracket or quote)
  std::vector<JsonMember> members;  // kObject, in text order
  std::vector<JsonSpan> elements;   // kArray
  std::string text;                 // kString: the decoded value

  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_string() const { return kind == Kind::kString; }
  // The last member with that key (the one a JSON reader keeps), or nullptr.
  const JsonMember* member(std::string_view key) const;
  // Items of an object or array: members or elements.
  std::size_t size() const;
  // Where item `i` starts: a member's key, an element's value.
  std::size_t item_begin(std::size_t i) const;
  std::size_t item_end(std::size_t i) const;
};

struct JsonMember {
  std::string key;
  std::size_t key_begin = 0;
  JsonSpan value;
};

// The spans of a whole document (white space around the value allowed, and a UTF-8 byte order
// mark before it); nullopt when the text is not JSON, with the reason and where in `why`. Any
// JSON is read: numbers of any size, lone surrogates in escapes (decoded as U+FFFD), any depth
// (values nested deeper than kiv edits carry no members or elements).
std::optional<JsonSpan> read_json_spans(std::string_view text, std::string* why = nullptr);

}  // namespace kiv
