#pragma once
// Changes to a JSON document that keep its layout: an inserted value is indented, spaced and
// broken into lines like its neighbours, and a removed one takes with it exactly the comma and
// white space that an insertion at the same place adds, so removing what was inserted gives
// back every byte.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kiv/settings/json_spans.h"

namespace kiv {

using Json = nlohmann::ordered_json;

// How a document is laid out, read from its text.
struct JsonLayout {
  bool multi_line = false;
  std::string unit = "  ";       // one level of indentation
  std::string separator = ": ";  // between a key and its value
  std::string item_gap = " ";    // after a comma, on one line
  std::string newline = "\n";    // or "\r\n", as the file has it
};
JsonLayout layout_of(std::string_view text, const JsonSpan& root);

// `value` in the layout, its first line at `indent`.
std::string render_json(const Json& value, const JsonLayout& layout, const std::string& indent);
// A JSON string literal; invalid UTF-8 is replaced.
std::string json_string(std::string_view text);
// The white space that starts the line holding byte `at`, up to `at`.
std::string line_indent(std::string_view text, std::size_t at);

// Replace [begin, end) by `with`.
struct TextChange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string with;
};
std::string applied(std::string_view text, const TextChange& change);

// Puts an item (`key` names it in an object) after item `after` of the container, or first
// when the container is empty. append_item puts it last.
TextChange insert_item_after(std::string_view text, const JsonLayout& layout,
                             const JsonSpan& container, std::size_t after, const std::string& key,
                             const Json& value);
TextChange append_item(std::string_view text, const JsonLayout& layout, const JsonSpan& container,
                       const std::string& key, const Json& value);
// Removes item `i` with the comma and white space that joined it to its neighbours; a last item
// takes the line break that closed it.
TextChange remove_item(std::string_view text, const JsonSpan& container, std::size_t i);
// Puts `value` in place of `span`, laid out from the line where `line_at` stands.
TextChange replace_value(std::string_view text, const JsonLayout& layout, const JsonSpan& span,
                         std::size_t line_at, const Json& value);

}  // namespace kiv
