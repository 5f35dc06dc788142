// The test XML reader must reject what a real parser rejects, or the JUnit tests prove nothing.
#include "testkit/xml_check.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace testkit::testing {
namespace {

// The parameter is a whole document held as a C string, so a case would end at its first NUL byte.
class MalformedXmlTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MalformedXmlTest, IsRejected) {
  EXPECT_THROW(parse_xml_document(GetParam()), std::runtime_error) << GetParam();
}

// "<a x=\"1\"y=\"2\"/>" lacks the white space between attributes, &#1; names a character that XML
// 1.0 forbids even as a reference, \xFF cannot occur in UTF-8, and \xEF\xBF\xBF is U+FFFF, which
// XML excludes. A comment is legal XML in general, but this reader takes only what the report
// writes.
INSTANTIATE_TEST_SUITE_P(Faults, MalformedXmlTest,
                         ::testing::Values("", "text only", "<a>", "<a></b>", "<a><b></a></b>",
                                           "<a/><b/>", "<a x=\"1\" x=\"2\"/>", "<a x=1/>",
                                           "<a x=\"1\"y=\"2\"/>", "<a>&</a>", "<a>&nbsp;</a>",
                                           "<a>&#1;</a>", "<a>&#xZZ;</a>", "<a x=\"<\"/>",
                                           "<a>\x01</a>", "<a>\xFF</a>", "<a>\xEF\xBF\xBF</a>",
                                           "<a>]]></a>", "<a><!-- c --></a>", "<1a/>",
                                           "<a>x</a>trailing"));

TEST(XmlCheckTest, ResolvesReferencesAndNormalisesAttributeWhiteSpace) {
  const XmlElement root = parse_xml_document(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<r a=\"&amp;&lt;&gt;&quot;&apos;&#10;&#x9;x\ny\" b='1'>\n"
      "  <c>one &amp; two\nlines</c><c/>\n"
      "</r>\n");
  EXPECT_EQ(root.name, "r");
  // The literal newline before y is normalised to a space, while &#10; and &#x9; come from
  // references and stay a newline and a tab.
  EXPECT_EQ(root.attribute("a"), "&<>\"'\n\tx y");
  EXPECT_EQ(root.attribute("b"), "1");
  EXPECT_FALSE(root.attribute("z"));
  const auto children = root.children_named("c");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->text, "one & two\nlines");
  EXPECT_EQ(children[1]->text, "");
}

}  // namespace
}  // namespace testkit::testing
