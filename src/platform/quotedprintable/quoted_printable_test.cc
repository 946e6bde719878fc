/*
 * Runs qpReader over in-memory input and a failing source, comparing decoded text and errors. The
 * cases cover soft breaks, padding, stray "=" signs, the limit on held blanks and the order in
 * which data and errors come out.
 */
#include "platform/quotedprintable/quoted_printable.h"

#include <gtest/gtest.h>

namespace bugdrop::quotedprintable {
namespace {

Result<std::string> decodeAll(std::string_view input, std::size_t step) {
  io::stringReader in(input, step);
  qpReader qp(in);
  return io::readAll(qp);
}

TEST(qpReader, Decodes) {
  struct testCase {
    std::string_view input;
    std::string_view want;
  };
  // In "=4G" the reader holds the 4 as a first hex digit; when G does not complete the pair, it
  // puts out "=" and decodes both characters again as text.
  const testCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"caf=C3=A9 caf=c3=a9", "caf\xC3\xA9 caf\xC3\xA9"},
      {"a=3Db", "a=b"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"soft= \t\r\nbreak", "softbreak"},
      {"line one\r\nline two\r\n", "line one\r\nline two\r\n"},
      {"line one\nline two\n", "line one\nline two\n"},
      {"trailing  \t\r\nnext", "trailing\r\nnext"},
      {"trailing \nnext", "trailing\nnext"},
      {"last line  ", "last line"},
      {"inner  blanks stay", "inner  blanks stay"},
      {"=20\r\n", " \r\n"},  // an encoded blank is content, not padding
      {"tab\there", "tab\there"},
      {"\xE2\x82\xAC raw UTF-8", "\xE2\x82\xAC raw UTF-8"},
      // Lenient forms: a stray "=" passes through with what follows it.
      {"1 = 2", "1 = 2"},
      {"=G1", "=G1"},
      {"=4G", "=4G"},
      {"end=", "end"},
      {"end=4", "end=4"},
  };
  for (const auto& c : cases) {
    // The result must not depend on the step, since qpReader keeps its state, first hex digit and
    // pending blanks from one read to the next.
    for (std::size_t step : {1, 2, 3, 1024}) {
      auto got = decodeAll(c.input, step);
      ASSERT_TRUE(got) << c.input << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << "input " << c.input << ", step " << step;
    }
  }
}

TEST(qpReader, RefusesControlBytesAfterDecodingWhatCameBefore) {
  io::stringReader in(std::string_view("ok=41\x01rest", 10));
  qpReader qp(in);
  char buffer[64];
  auto first = qp.read(buffer);
  ASSERT_TRUE(first);
  // "=41" decodes to "A". Decoding stops at 0x01, but read() stores the error and returns it only
  // once the finished bytes are drained.
  EXPECT_EQ(std::string_view(buffer, *first), "okA");
  auto second = qp.read(buffer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "quoted-printable: invalid unescaped byte 0x01 in body");
}

TEST(qpReader, BoundsTrailingWhiteSpace) {
  // 70 KiB of blanks passes the 64 KiB limit, so decoding fails before the "y" could show that
  // they were inside a line.
  std::string input = "x" + std::string(70 * 1024, ' ') + "y";
  EXPECT_FALSE(decodeAll(input, 4096));
  // A long run of blanks inside a line is fine as long as it is not held.
  std::string inner;
  // This makes 80000 bytes, yet each "a" releases the two blanks before it, so no more than two
  // are ever held.
  for (int i = 0; i < 20000; ++i) inner += "ab  ";
  auto got = decodeAll(inner, 4096);
  ASSERT_TRUE(got);
  // The last two blanks end the input and are dropped as padding.
  EXPECT_EQ(*got, inner.substr(0, inner.size() - 2));
}

TEST(qpReader, PassesOnReadErrors) {
  struct failing final : io::reader {
    Result<std::size_t> read(std::span<char>) override { return fail("connection reset"); }
  } in;
  qpReader qp(in);
  char buffer[8];
  auto got = qp.read(buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "connection reset");
}

}  // namespace
}  // namespace bugdrop::quotedprintable
