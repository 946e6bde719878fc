/*
 * Checks the mail encodings against fixed results and by undoing them. One helper cuts output into
 * lines and reports stray line breaks, another decodes quoted-printable, so long inputs can be
 * tested for line length and lost content together. Encoded words are unwrapped and joined again
 * to show that folding drops nothing and splits no character.
 */
#include "platform/smtp/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base64/base64.h"

namespace bugdrop::smtp {
namespace {

// Splits on CR LF; the pieces must never hold a bare CR or LF.
std::vector<std::string> crlfLines(const std::string& s) {
  // Output that ends in CR LF gives an empty last piece, and empty input gives one empty piece.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find("\r\n", start);
    std::string line = s.substr(start, end == s.npos ? s.npos : end - start);
    // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
    // that yields one.
    EXPECT_EQ(line.find_first_of("\r\n"), line.npos) << "bare line break in " << s;
    lines.push_back(line);
    if (end == s.npos) return lines;
    start = end + 2;
  }
}

// Undoes quoted-printable, as a receiving client does.
std::string qpDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A soft break has to be tested before "=XX", since std::stoi would throw on CR LF.
    if (s[i] == '=' && s.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (s[i] == '=') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (s.compare(i, 2, "\r\n") == 0) {
      // Every line end decodes to a line feed, so only inputs without CR survive the round trip
      // unchanged.
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(quotedPrintable, EncodesLineEndsAndSpecialBytes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
      {"x=1", "x=3D1"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {"trailing \nblank\t", "trailing=20\r\nblank=09"},
      {"User message:\n\n\n\n", "User message:\r\n\r\n\r\n\r\n"},
      {"", ""},
  };
  // A blank is encoded before a line end and at the end of the text alike, hence both =20 and =09
  // in one row.
  for (const auto& c : cases) EXPECT_EQ(quotedPrintable(c.in), c.want) << c.in;
}

TEST(quotedPrintable, SoftBreaksKeepLinesAt76AndRoundTrip) {
  std::string inputs[] = {
      std::string(200, 'a'),
      std::string(74, 'a') + "\xc3\xa9\xc3\xa9" + std::string(80, 'b'),
      std::string(75, 'a') + " \n" + std::string(10, '='),
      std::string(300, ' '),
  };
  // The second input has 74 characters before a three-character code, so the line must break
  // first. In the fourth, the last line holds 75 blanks; its final one becomes "=20", which no
  // longer fits behind the other 74 and moves to a new line.
  for (const auto& in : inputs) {
    std::string out = quotedPrintable(in);
    auto lines = crlfLines(out);
    for (const auto& l : lines) EXPECT_LE(l.size(), 76u) << l;
    EXPECT_EQ(qpDecode(out), in);
  }
  // A line takes 75 characters and leaves the 76th for the "=", so the last letter moves on even
  // though nothing follows it.
  EXPECT_EQ(quotedPrintable(std::string(76, 'a')), std::string(75, 'a') + "=\r\na");
}

TEST(base64Lines, Writes76CharacterLinesEachEndedByCRLF) {
  EXPECT_EQ(base64Lines(""), "");
  EXPECT_EQ(base64Lines("a"), "YQ==\r\n");
  EXPECT_EQ(base64Lines("ab"), "YWI=\r\n");
  EXPECT_EQ(base64Lines("abc"), "YWJj\r\n");

  std::string bytes;
  // The factor 7 spreads the values over the whole byte range, including those above 127.
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(i * 7));
  auto lines = crlfLines(base64Lines(bytes));
  ASSERT_EQ(lines.back(), "") << "the last line is ended too";
  lines.pop_back();
  ASSERT_EQ(lines.size(), 4u);  // 57 + 57 + 57 + 29 bytes
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u);
  // The first three lines take 3 * 57 = 171 bytes. As 57 is divisible by 3, padding can occur only
  // in the last line.
  EXPECT_EQ(lines[3], base64::encode(bytes.substr(171)));
  EXPECT_EQ(lines[0], base64::encode(bytes.substr(0, 57)));
}

TEST(qEncodeWords, EncodesUtf8WithoutSplittingCharacters) {
  EXPECT_EQ(qEncodeWords("[kivo] Caf\xc3\xa9 ok?", 9), "=?UTF-8?q?=5Bkivo=5D_Caf=C3=A9_ok=3F?=");
  // CR and LF come out as "=0D=0A", so the text cannot begin a header of its own.
  EXPECT_EQ(qEncodeWords("a\r\nBcc: x", 9), "=?UTF-8?q?a=0D=0ABcc=3A_x?=");

  std::string long_text;
  // Each sign encodes to 9 characters. Behind the 9 of "Subject: " the first word has room for 76
  // - 9 - 12 = 55, so 6 signs; later words have 63, so 7. The 40 signs thus fill six lines: 6,
  // four times 7, and 6.
  for (int i = 0; i < 40; ++i) long_text += "\xe2\x82\xac";  // the euro sign, 3 bytes
  std::string out = qEncodeWords(long_text, 9);
  auto lines = crlfLines(out);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LE(lines[0].size() + 9, 76u);
  std::string rejoined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string word = i == 0 ? lines[i] : lines[i].substr(1);
    if (i > 0) {
      EXPECT_EQ(lines[i][0], ' ') << "continuation lines start with a blank";
    }
    EXPECT_LE(lines[i].size(), 76u);
    ASSERT_TRUE(word.starts_with("=?UTF-8?q?") && word.ends_with("?=")) << word;
    // Cuts off the 10 characters of the opening and the 2 of the closing.
    std::string body = word.substr(10, word.size() - 12);
    EXPECT_EQ(body.size() % 9, 0u) << "a word holds whole characters only: " << body;
    rejoined += body;
  }
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "=E2=82=AC";
  EXPECT_EQ(rejoined, expected);
}

TEST(needsEncoding, OnlyPrintableAsciiAndTabStayPlain) {
  // The tilde is the last printable character and still plain; 0x7F, right after it, is not.
  EXPECT_FALSE(needsEncoding("[kivo-web] App crashes\t~"));
  EXPECT_FALSE(needsEncoding(""));
  EXPECT_TRUE(needsEncoding("caf\xc3\xa9"));
  EXPECT_TRUE(needsEncoding("a\rb"));
  EXPECT_TRUE(needsEncoding("a\nb"));
  EXPECT_TRUE(needsEncoding("\x7f"));
}

}  // namespace
}  // namespace bugdrop::smtp
