#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

namespace bugdrop::json {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(appendString, EscapesQuotesControlsHtmlCharactersAndLineSeparators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"/", R"("/")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9b",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9b\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a line separator
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      // Each byte that does not start a valid sequence is one replacement.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // cut-short sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-8 encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // cut off at the end
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(encoded(in), want) << "input " << testing::PrintToString(std::string(in));
}

TEST(appendString, FindsASpecialByteAtEveryPositionOfALongRun) {
  // The plain-text fast path looks at eight bytes at a time; a byte that needs an
  // escape must be caught wherever it sits in such a block.
  std::vector<std::pair<char, std::string>> specials = {
      {'"', "\\\""},       {'\\', "\\\\"},     {'<', "\\u003c"},    {'>', "\\u003e"},
      {'&', "\\u0026"},    {'\n', "\\n"},      {'\x1f', "\\u001f"}, {'\0', "\\u0000"},
      {'\x80', "\\ufffd"}, {'\xff', "\\ufffd"}};
  for (const auto& [c, esc] : specials) {
    for (std::size_t pos = 0; pos < 24; ++pos) {
      std::string in(24, 'a');
      in[pos] = c;
      std::string want = "\"" + std::string(pos, 'a') + esc + std::string(23 - pos, 'a') + "\"";
      EXPECT_EQ(encoded(in), want)
          << "byte " << int(static_cast<unsigned char>(c)) << " at " << pos;
    }
  }
  // Bytes just beside the special ones pass unchanged.
  const std::string plain = " !#%'()*+,-./09;=?@AZ[]^_`az{|}~";
  EXPECT_EQ(encoded(plain), "\"" + plain + "\"");
}

TEST(appendString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendString(out, "v<");
  EXPECT_EQ(out, R"({"k":"v\u003c")");
}

TEST(appendStringArray, WritesCompactArray) {
  std::string out;
  appendStringArray(out, {});
  appendStringArray(out, {"a", "b>"});
  EXPECT_EQ(out, R"([]["a","b\u003e"])");
}

}  // namespace
}  // namespace bugdrop::json
