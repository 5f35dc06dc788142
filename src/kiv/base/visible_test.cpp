#include "kiv/base/visible.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

struct EscapeCase {
  std::string in;
  std::string diagnostic;  // LineBreaks::kEscape
  std::string terminal;    // LineBreaks::kKeep
};

TEST(VisibleTest, ControlBytesBecomeVisibleEscapes) {
  const EscapeCase cases[] = {
      {"plain text", "plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"line\nnext\tcol", "line\\nnext\\tcol", "line\nnext\tcol"},
      {"over\rwrite", "over\\rwrite", "over\\rwrite"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07", "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J", "csi\\u009b2J"},  // C1 escape as UTF-8
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"raw\x9b\xff", "raw\\x9b\\xff", "raw\\x9b\\xff"},
      {"cut\xe2\x82", "cut\\xe2\\x82", "cut\\xe2\\x82"},
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80", "sur\\xed\\xa0\\x80"},
      {"over\xc0\xaf", "over\\xc0\\xaf", "over\\xc0\\xaf"},
      {"back\\slash", "back\\slash", "back\\slash"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.diagnostic) << c.in;
    EXPECT_EQ(escape_controls(c.in, LineBreaks::kKeep), c.terminal) << c.in;
  }
}

}  // namespace
}  // namespace kiv
