#pragma once
// A small XML reader for the tests: it accepts only well-formed documents of the kind the JUnit
// report writes (declaration, elements, attributes, text, character and entity references) and
// throws std::runtime_error naming the first fault. No XML library is at hand, and the report's
// readers must be able to trust the document, so the tests judge it with this.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit::testing {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // values with references resolved
  std::vector<XmlElement> children;
  std::string text;  // the element's own character data, references resolved

  std::optional<std::string> attribute(std::string_view key) const;
  std::vector<const XmlElement*> children_named(std::string_view child_name) const;
};

// The root element of `document`.
XmlElement parse_xml_document(std::string_view document);

}  // namespace testkit::testing
