/*
 * Checks the text helpers against tables of bytes with their expected results, and against sweeps
 * over code points. The sweeps get their input from a small encoder that shares nothing with the
 * helpers, so a mistake in the byte ranges of one does not hide in the other. Decoding and
 * validation run on the same inputs, since both must agree on what is well-formed. The tests share
 * only constant tables and need no order among themselves.
 */
#include "testkit/platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace testkit {
namespace {

using namespace std::string_view_literals;

// Picks the length by range and spreads the bits over the bytes, six per continuation byte: U+20AC
// gives E2 82 AC. Surrogates are encoded like other three-byte values, so U+D800 gives ED A0 80;
// the sweep relies on this to get input that must be rejected. Values above U+10FFFF are not
// checked for.
std::string encode(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Expected values taken from Python's bytes.decode("utf-8", "replace"), which follows the
// Unicode standard's practice of one U+FFFD per maximal invalid subsequence.
struct DecodeCase {
  const char* name;
  std::string_view bytes;
  std::string_view decoded;
  // Describes `bytes`, not `decoded`, which is valid UTF-8 in each row.
  bool valid;
};

// Literals are split where a hex digit follows an escape, because "\x80b" would be read as one
// longer escape. The sv suffix keeps embedded NULs in the length. The count of U+FFFD shows where
// a sequence breaks off: E2 82 is a good start cut short and gives one, while in E0 80 80 the
// second byte is below A0, so the lead fails alone and each 80 fails after it, giving three.
constexpr DecodeCase kDecodeCases[] = {
    {"empty", ""sv, ""sv, true},
    {"ascii", "hello"sv, "hello"sv, true},
    {"nul kept",
     "a\x00"
     "b"sv,
     "a\x00"
     "b"sv,
     true},
    {"two-byte", "\xC3\xA9"sv, "\xC3\xA9"sv, true},
    {"three-byte", "\xE2\x82\xAC"sv, "\xE2\x82\xAC"sv, true},
    {"four-byte", "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv, true},
    {"max code point", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv, true},
    {"lone FF",
     "a\xFF"
     "b"sv,
     "a\xEF\xBF\xBD"
     "b"sv,
     false},
    {"lone continuation",
     "a\x80"
     "b"sv,
     "a\xEF\xBF\xBD"
     "b"sv,
     false},
    {"two continuations", "\x80\xBF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"overlong C0 AF", "\xC0\xAF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"overlong C1 BF", "\xC1\xBF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"overlong E0 80 80", "\xE0\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"overlong E0 9F BF", "\xE0\x9F\xBF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"overlong F0 80 80 80", "\xF0\x80\x80\x80"sv,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"surrogate ED A0 80", "\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"sv,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"above max F4 90 80 80", "\xF4\x90\x80\x80"sv,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"F5 lead", "\xF5\x80\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"truncated E2 82", "\xE2\x82"sv, "\xEF\xBF\xBD"sv, false},
    {"truncated E2 82 then ascii", "\xE2\x82x"sv, "\xEF\xBF\xBDx"sv, false},
    {"truncated F0 9F 98", "\xF0\x9F\x98"sv, "\xEF\xBF\xBD"sv, false},
    {"truncated then valid", "\xF0\x9F\x98\xE2\x82\xAC"sv, "\xEF\xBF\xBD\xE2\x82\xAC"sv, false},
    {"lead then lead", "\xC3\xC3\xA9"sv, "\xEF\xBF\xBD\xC3\xA9"sv, false},
    {"truncated after valid", "\xC3\xA9\xC3"sv, "\xC3\xA9\xEF\xBF\xBD"sv, false},
    {"FE FF", "\xFE\xFF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, false},
    {"mixed",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d"sv,
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
     "b\xEF\xBF\xBD"
     "c\xEF\xBF\xBD\xEF\xBF\xBD"
     "d"sv,
     false},
};

TEST(Utf8Test, DecodesByTable) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const std::string decoded = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Holds for broken input too: the output can be passed on to code that requires valid UTF-8,
    // such as the trimming.
    EXPECT_TRUE(is_valid_utf8(decoded));
  }
}

// Every code point round-trips, and the encodings just outside each range are rejected.
TEST(Utf8Test, AcceptsExactlyTheScalarValues) {
  // ASSERT ends the sweep at the first mismatch; EXPECT could report over a million.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = encode(cp);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(is_valid_utf8(bytes), !surrogate) << std::hex << static_cast<unsigned>(cp);
    if (!surrogate) {
      ASSERT_EQ(decode_utf8_lossy(bytes), bytes) << std::hex << static_cast<unsigned>(cp);
    }
  }
}

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

// The rows that are kept guard against matching part of a character. C3 A0 ends in the same byte
// as U+00A0 (C2 A0), and E4 80 80 differs from U+3000 (E3 80 80) only in its lead byte, so a trim
// that compared single bytes would cut them apart.
constexpr TrimCase kTrimCases[] = {
    {"empty", ""sv, ""sv},
    {"only ascii spaces", " \t\n\r\v\f"sv, ""sv},
    {"only unicode spaces", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"sv, ""sv},
    {"ascii both ends", "  hi there \n"sv, "hi there"sv},
    {"NBSP", "\xC2\xA0x\xC2\xA0"sv, "x"sv},
    {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80"sv, "x"sv},
    {"NEL", "\xC2\x85x\xC2\x85"sv, "x"sv},
    {"ogham", "\xE1\x9A\x80x"sv, "x"sv},
    {"en quad and hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x89"sv, "x"sv},
    {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9"sv, "x"sv},
    {"narrow nbsp and math space", "\xE2\x80\xAFx\xE2\x81\x9F"sv, "x"sv},
    {"inner kept",
     " a\xC2\xA0\xE3\x80\x80"
     "b "sv,
     "a\xC2\xA0\xE3\x80\x80"
     "b"sv},
    {"zero width space kept", "\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},
    {"BOM kept", "\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv},
    {"word joiner kept", "\xE2\x81\xA0x"sv, "\xE2\x81\xA0x"sv},
    {"mongolian vowel separator kept", "\xE1\xA0\x8Ex"sv, "\xE1\xA0\x8Ex"sv},
    {"character ending in byte A0 kept", "x\xC3\xA0"sv, "x\xC3\xA0"sv},
    {"character ending in bytes 80 80 kept", "x\xE4\x80\x80"sv, "x\xE4\x80\x80"sv},
    {"information separators kept", "\x1Cx\x1F"sv, "\x1Cx\x1F"sv},
    {"NUL kept", "\x00x"sv, "\x00x"sv},
};

// The whole White_Space set, and the neighbours of its ranges that are not in it.
TEST(TrimTest, TrimsExactlyTheWhiteSpaceSet) {
  // Listed by hand rather than taken from the implementation's table, so an entry missing there
  // fails here.
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                  0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                  0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white_space) {
    const std::string space = encode(cp);
    // Two trailing spaces show that trimming repeats. The result is a view into the temporary
    // string, so it must be compared within this expression; kept in a variable, it would dangle.
    EXPECT_EQ(trim_unicode_whitespace(space + "x" + space + space), "x")
        << std::hex << static_cast<unsigned>(cp);
  }
  const char32_t not_white_space[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                      0xA1,   0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027, 0x202A,
                                      0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t cp : not_white_space) {
    // The character stands at both ends because leading and trailing matches are separate
    // searches.
    const std::string text = encode(cp) + "x" + encode(cp);
    EXPECT_EQ(trim_unicode_whitespace(text), text) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TrimTest, TrimsByTable) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
}

struct ContainsCase {
  std::string_view haystack;
  std::string_view needle;
  bool found;
};

// An empty needle is found in any haystack, and a NUL is matched like other bytes instead of
// ending the text.
constexpr ContainsCase kContainsCases[] = {
    {"hookSpecificOutput"sv, "hookSpecificOutput"sv, true},
    {"{\"hookSpecificOutput\":1}"sv, "SpecificOut"sv, true},
    {"hookSpecificOutput"sv, "hookspecificoutput"sv, false},
    {"abc"sv, ""sv, true},
    {""sv, "a"sv, false},
    {"ab"sv, "abc"sv, false},
    {"a\x00"
     "b"sv,
     "\x00"
     "b"sv,
     true},
    {"  spaced  "sv, "  spaced  "sv, true},
};

TEST(ContainsTest, MatchesExactlyByTable) {
  for (const ContainsCase& c : kContainsCases) {
    EXPECT_EQ(contains(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
  }
}

// A report's last line may have its line feed or not; an empty line inside is kept.
TEST(LinesOfTest, SplitsAtEachLineFeedByTable) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  // Not constexpr like the other tables, as the vectors allocate. "" gives no lines but "\n" gives
  // one empty line: the line feed ends a line and does not start another. Only the line feed is
  // dropped, so "one\r\n" keeps its carriage return.
  const Case cases[] = {
      {""sv, {}},
      {"one"sv, {"one"}},
      {"one\n"sv, {"one"}},
      {"one\ntwo"sv, {"one", "two"}},
      {"one\n\ntwo\n"sv, {"one", "", "two"}},
      {"\n"sv, {""}},
      {"one\r\n"sv, {"one\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace testkit
