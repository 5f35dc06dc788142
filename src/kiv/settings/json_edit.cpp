#include "kiv/settings/json_edit.h"

#include <algorithm>
#include <functional>

namespace kiv {

JsonLayout layout_of(std::string_view text, const JsonSpan& root) {
  JsonLayout layout;
  layout.multi_line =
      text.substr(root.begin, root.end - root.begin).find('\n') != std::string::npos;
  if (text.find("\r\n") != std::string::npos) layout.newline = "\r\n";
  // The indentation of the first indented line, the separator of the first member.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    const std::size_t first = text.find_first_not_of(" \t", at + 1);
    if (first == std::string::npos || first == at + 1 || text[first] == '\n' || text[first] == '\r')
      continue;
    layout.unit = std::string(text.substr(at + 1, first - at - 1));
    break;
  }
  std::function<const JsonMember*(const JsonSpan&)> first_member =
      [&](const JsonSpan& span) -> const JsonMember* {
    if (span.is_object() && !span.members.empty()) return &span.members.front();
    for (const auto& m : span.members)
      if (const auto* found = first_member(m.value)) return found;
    for (const auto& e : span.elements)
      if (const auto* found = first_member(e)) return found;
    return nullptr;
  };
  if (const JsonMember* m = first_member(root)) {
    // From the closing quote of the key to the value: ":" with the white space around it.
    std::size_t quote = m->value.begin;
    while (quote > m->key_begin && text[quote - 1] != '"') --quote;
    layout.separator = std::string(text.substr(quote, m->value.begin - quote));
  } else if (!layout.multi_line) {
    layout.separator = ":";
  }
  if (!layout.multi_line && layout.separator == ":") layout.item_gap = "";
  return layout;
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string render_json(const Json& value, const JsonLayout& layout, const std::string& indent) {
  const bool object = value.is_object();
  if (!object && !value.is_array()) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (value.empty()) return object ? "{}" : "[]";
  const std::string inner = indent + layout.unit;
  std::string out(1, object ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += layout.multi_line ? "," : "," + layout.item_gap;
    first = false;
    if (layout.multi_line) out += layout.newline + inner;
    if (object) out += json_string(it.key()) + layout.separator;
    out += render_json(*it, layout, inner);
  }
  if (layout.multi_line) out += layout.newline + indent;
  out += object ? '}' : ']';
  return out;
}

std::string line_indent(std::string_view text, std::size_t at) {
  const std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  const std::size_t first = text.find_first_not_of(" \t", start);
  return std::string(text.substr(start, std::min(first, at) - start));
}

std::string applied(std::string_view text, const TextChange& change) {
  std::string out(text.substr(0, change.begin));
  out += change.with;
  out += text.substr(change.end);
  return out;
}

TextChange insert_item_after(std::string_view text, const JsonLayout& layout,
                             const JsonSpan& container, std::size_t after, const std::string& key,
                             const Json& value) {
  const auto item = [&](const std::string& indent) {
    std::string out;
    if (container.is_object()) out = json_string(key) + layout.separator;
    return out + render_json(value, layout, indent);
  };
  const std::size_t n = container.size();
  if (n == 0) {
    // Right after the opening bracket, so removing the one item (see remove_item) gives back
    // the white space that was inside.
    if (!layout.multi_line) return {container.begin + 1, container.begin + 1, item("")};
    const std::string outer = line_indent(text, container.begin);
    const std::string inner = outer + layout.unit;
    const std::string_view inside =
        text.substr(container.begin + 1, container.end - container.begin - 2);
    const std::string closing =
        inside.find('\n') == std::string_view::npos ? layout.newline + outer : "";
    return {container.begin + 1, container.begin + 1,
            layout.newline + inner + item(inner) + closing};
  }
  const std::size_t first = container.item_begin(0);
  const std::string_view before_first =
      text.substr(container.begin + 1, first - container.begin - 1);
  const std::size_t at = container.item_end(std::min(after, n - 1));
  if (const std::size_t nl = before_first.rfind('\n'); nl != std::string_view::npos) {
    const std::string indent(before_first.substr(nl + 1));
    return {at, at, "," + layout.newline + indent + item(indent)};
  }
  // On one line: the gap after a comma as the container has it.
  std::string gap = layout.item_gap;
  if (n >= 2) {
    const std::size_t comma = text.find(',', container.item_end(0));
    gap = std::string(text.substr(comma + 1, container.item_begin(1) - comma - 1));
  }
  return {at, at, "," + gap + item(line_indent(text, container.begin))};
}

TextChange append_item(std::string_view text, const JsonLayout& layout, const JsonSpan& container,
                       const std::string& key, const Json& value) {
  return insert_item_after(text, layout, container,
                           container.size() == 0 ? 0 : container.size() - 1, key, value);
}

TextChange remove_item(std::string_view text, const JsonSpan& container, std::size_t i) {
  const std::size_t n = container.size();
  if (n == 1) {
    std::size_t end = container.item_end(0);
    for (const char* newline : {"\r\n", "\n"}) {
      const std::string closing = newline + line_indent(text, container.begin);
      if (text.substr(end, closing.size()) == closing) {
        end += closing.size();
        break;
      }
    }
    return {container.begin + 1, end, ""};
  }
  if (i > 0) return {container.item_end(i - 1), container.item_end(i), ""};
  return {container.item_begin(0), container.item_begin(1), ""};
}

TextChange replace_value(std::string_view text, const JsonLayout& layout, const JsonSpan& span,
                         std::size_t line_at, const Json& value) {
  return {span.begin, span.end, render_json(value, layout, line_indent(text, line_at))};
}

}  // namespace kiv
