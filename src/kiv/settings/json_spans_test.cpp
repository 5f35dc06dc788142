/*
 * These tests pin down what the span reader reports for valid text and which texts it turns down.
 * The first cuts substrings out of the source by the offsets returned, so a shifted offset shows
 * as wrong text. The second expects an empty optional for each malformed input.
 */
#include "kiv/settings/json_spans.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

std::string_view text_of(std::string_view text, const JsonSpan& span) {
  return text.substr(span.begin, span.end - span.begin);
}

TEST(JsonSpansTest, EachValueKnowsWhereItLies) {
  const std::string text =
      " {\"a\" : [1, -2.5e3, true, null],\n\t\"ho\\u006fks\":{\"x\":\"q\\\"uo]te\"}, \"e\":{}} ";
  const auto root = read_json_spans(text);
  ASSERT_TRUE(root);
  // The text has one space on each side of the object, and the root span leaves both out.
  EXPECT_EQ(text_of(text, *root), text.substr(1, text.size() - 2));
  ASSERT_EQ(root->members.size(), 3u);
  const JsonSpan& a = root->members[0].value;
  ASSERT_TRUE(a.is_array());
  ASSERT_EQ(a.elements.size(), 4u);
  EXPECT_EQ(text_of(text, a.elements[1]), "-2.5e3");
  EXPECT_EQ(text_of(text, a.elements[3]), "null");
  EXPECT_EQ(text.substr(a.item_end(3), 1), "]");
  // Keys and strings are decoded as any JSON reader decodes them; the last of a key counts.
  const JsonMember* hooks = root->member("hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(text.substr(hooks->key_begin, 1), "\"");
  EXPECT_EQ(hooks->value.members[0].value.text, "q\"uo]te");
  EXPECT_EQ(text_of(text, hooks->value.members[0].value), "\"q\\\"uo]te\"");
  EXPECT_EQ(text_of(text, root->members[2].value), "{}");
  EXPECT_EQ(root->member("missing"), nullptr);
  const auto twice = read_json_spans("{\"k\":1,\"k\":22}");
  // The two values differ in width, so a length of 2 proves that 22 was picked over 1.
  EXPECT_EQ(twice->member("k")->value.end - twice->member("k")->value.begin, 2u);
}

TEST(JsonSpansTest, RefusesWhatIsNotJson) {
  // The last case is one closing bracket short, so deep nesting must still be checked to its end.
  const std::string cases[] = {
      "",         "{",     "{\"a\":1,}", "[1 2]", "{\"a\" 1}",
      "// c\n{}", "{} {}", "\"\xff\"",   "nul",   std::string(300, '[') + std::string(299, ']')};
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_json_spans(text)) << text;
  }
}

}  // namespace
}  // namespace kiv
