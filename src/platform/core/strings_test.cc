/*
 * Checks the text helpers against tables of input and expected result, mostly at the edges of each
 * accepted set: the ASCII neighbours of letters and digits, and UTF-8 sequences just inside and
 * outside the valid ranges. Each row prints its input on failure.
 */
#include "platform/core/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop {
namespace {

TEST(asciiCase, LowersAndComparesOnlyAsciiLetters) {
  // '@' and '[' border 'A'..'Z' in ASCII, as '`' and '{' border 'a'..'z', so a range check off by
  // one would alter them. The last two bytes are a UTF-8 capital letter, which stays as it is.
  EXPECT_EQ(toLowerAscii("Content-TYPE @[`{ \xc3\x84"), "content-type @[`{ \xc3\x84");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"ab", "abc", false},
      {"@", "`", false},  // one apart from 'A'/'a' in the table, not letters
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// CR and LF are not blanks here: the row that has them at its ends comes back whole.
TEST(trimBlanks, TakesSpacesAndTabsOnlyFromTheEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t a b \t ", "a b"}, {"", ""}, {" \t", ""}, {"\r\na\n", "\r\na\n"}, {"a\tb", "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimBlanks(c.in), c.want) << c.in;
}

TEST(utf8SequenceLength, AcceptsOnlyShortestFormsOfScalarValues) {
  struct Case {
    std::string in;
    std::size_t want;
  } cases[] = {
      {"a", 0},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\x80", 0},              // continuation byte
      {"\xc1\xbf", 0},          // overlong
      {"\xe0\x9f\xbf", 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xe2\x82", 0},  // cut short
      {std::string("\xe2\x82") + "a", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8SequenceLength(c.in), c.want) << testing::PrintToString(c.in);
  // The index picks the byte to judge: 1 is the lead byte 0xC3, 2 its continuation byte 0xA9, and
  // 5 lies past the end, which gives 0 before anything is read.
  EXPECT_EQ(utf8SequenceLength("a\xc3\xa9", 1), 2u);
  EXPECT_EQ(utf8SequenceLength("a\xc3\xa9", 2), 0u);
  EXPECT_EQ(utf8SequenceLength("a", 5), 0u);
}

TEST(hex, EncodesBothCasesAndReadsDigits) {
  // The length 4 is spelled out because the first byte is NUL, where a plain literal would end.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hexEncode("\xab", hexCase::upper), "AB");
  std::string out = "%";
  // 0x3c splits into 3 and 12, hence "3C", added behind the '%' already there.
  appendHex(out, 0x3c, hexCase::upper);
  EXPECT_EQ(out, "%3C");
  struct Case {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {' ', -1}};
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.want) << c.c;
}

TEST(backslashQuoted, EscapesControlsAndInvalidBytesKeepsUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {":9110", R"(":9110")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(backslashQuoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bugdrop
