/*
 * Checks the escaper by tables of input and expected output. The first table runs each input
 * through kLine and kText, the second runs words through kBytes with a limit of 40, and a last
 * check cuts a kLine text.
 */
#include "kiv/base/visible.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// One input with its expected form in two modes; they differ only in the row with a line feed and
// a tab, which kText lets through.
struct EscapeCase {
  std::string in;
  std::string diagnostic;  // Escape::kLine
  std::string terminal;    // Escape::kText
};

TEST(VisibleTest, ControlBytesBecomeVisibleEscapes) {
  // The C1 row splits its literal after \x9b because a hex escape would otherwise swallow the
  // following 2. The NUL row passes its length, 9, to keep the bytes after the NUL.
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
    EXPECT_EQ(escape_controls(c.in, Escape::kText), c.terminal) << c.in;
  }
}

// A word typed on the command line is echoed back byte for byte, cut short when long.
TEST(VisibleTest, AWordShowsEveryByteThatIsNoPrintableAscii) {
  // The limit applies to input, not output: 41 x's lose one and gain "...", while exactly 40 stay
  // unmarked.
  const struct {
    std::string in;
    std::size_t max_bytes;
    std::string shown;
  } cases[] = {
      {"alice", 40, "alice"},
      {"caf\xc3\xa9", 40, "caf\\xc3\\xa9"},
      {"caf\xc3\xa9 a\\b", 40, "caf\\xc3\\xa9 a\\x5cb"},
      {"tab\there\x1b", 40, "tab\\x09here\\x1b"},
      {std::string(41, 'x'), 40, std::string(40, 'x') + "..."},
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {"", 40, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.in, Escape::kBytes, c.max_bytes), c.shown) << c.in;
  }
  // The cut falls just before the line feed, so no \n escape appears ahead of the dots.
  EXPECT_EQ(escape_controls("line\nnext", Escape::kLine, 4), "line...");
}

}  // namespace
}  // namespace kiv
