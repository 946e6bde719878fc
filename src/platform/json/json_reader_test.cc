/*
 * Feeds whole documents to readFirstValue and compares the outcome with tables of expected
 * results. A handler flattens the event stream into one string, so the order and content of a
 * document's events are checked in a single comparison, while failures are checked by their exact
 * error text. The tables cover where reading stops, string decoding, error offsets and the nesting
 * limit.
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

namespace bugdrop::json {
namespace {

// Writes the events back out as a compact trace: strings in <>, keys followed by ':'.
struct recorder final : handler {
  // Every event adds its text plus a space, so expected strings end in a space too: {"a":1} gives
  // "{ a: #1 } ".
  std::string trace;
  void null() override { trace += "null "; }
  void boolean(bool v) override { trace += v ? "true " : "false "; }
  void number(std::string_view s) override { trace += "#" + std::string(s) + " "; }
  void string(std::string_view s) override { trace += "<" + std::string(s) + "> "; }
  void startObject() override { trace += "{ "; }
  void key(std::string_view s) override { trace += std::string(s) + ": "; }
  void endObject() override { trace += "} "; }
  void startArray() override { trace += "[ "; }
  void endArray() override { trace += "] "; }
};

// Takes doc by value because readFirstValue rewrites it in place. The recorder copies each view
// into its trace, so the result outlives doc; on an error the partial trace is dropped.
Result<std::string> traceOf(std::string doc) {
  recorder r;
  if (auto s = readFirstValue(doc, r); !s) return std::unexpected(s.error());
  return r.trace;
}

TEST(readFirstValue, DeliversEventsOfTheFirstValueOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null],"b":{}})",
       "{ a: [ #1 #-2.5e3 true false null ] b: { } } "},
      {R"({"a":1} {"b":2})", "{ a: #1 } "},
      {"{} trailing garbage {{{", "{ } "},
      {" \t\r\n null", "null "},
      {"nullx", "null "},
      {"123 456", "#123 "},
      {R"("x")", "<x> "},
  };
  for (const auto& [doc, want] : cases) {
    auto got = traceOf(doc);
    ASSERT_TRUE(got) << doc << ": " << got.error().text;
    EXPECT_EQ(*got, want) << doc;
  }
}

TEST(readFirstValue, DecodesEscapesAndMendsBadUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "<a\"\\/\b\f\n\r\t> "},
      {R"("\u00e9\u20ac\ud83d\ude00")", "<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80> "},
      {std::string("\"a\\u0000b\""), std::string("<a\0b> ", 6)},
      // Unpaired surrogate escapes and bad bytes become U+FFFD, one per bad byte.
      {R"("\ud800x\udc00\ud800\u0041")",
       "<\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
       "A> "},
      {"\"a\xff\xe2\x82z\"", "<a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz> "},
      {"{\"k\xc0\":\"\\\"\xff\"}", "{ k\xef\xbf\xbd: <\"\xef\xbf\xbd> } "},
  };
  for (const auto& [doc, want] : cases) {
    auto got = traceOf(doc);
    ASSERT_TRUE(got) << doc << ": " << got.error().text;
    EXPECT_EQ(*got, want) << doc;
  }
}

// Offsets are zero-based bytes: in "[1,]" the bracket is at 3. A non-ASCII byte is shown as the
// character with that code, so the leading 0xEF prints as U+00EF (C3 AF). The stray 0x85 gives the
// same text because it has become U+FFFD, whose first byte is 0xEF.
TEST(readFirstValue, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a)", "unexpected EOF"},
      {R"(["a\)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"("a\qb")", "invalid character 'q' in string escape code at offset 3"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal at offset 2"},
      {std::string("[\0]", 3),
       "invalid character '\\x00' looking for beginning of value at offset 1"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal at offset 3"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value at offset 0"},
      {"[1,\x85]", "invalid character '\xc3\xaf' looking for beginning of value at offset 3"},
      {"{\"a\":1\x7f}", "invalid character '\\x7f' after object key:value pair at offset 6"},
  };
  for (const auto& [doc, want] : cases) {
    auto got = traceOf(doc);
    // Must stop the test here, as error() may only be read when there is no value. PrintToString
    // keeps NUL and control bytes readable.
    ASSERT_FALSE(got) << testing::PrintToString(doc);
    EXPECT_EQ(got.error().text, want) << testing::PrintToString(doc);
  }
}

TEST(readFirstValue, NestingIsLimited) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(traceOf(ok));
  auto deep = traceOf(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  ASSERT_FALSE(deep);
  // The bracket one past the limit is number 10001, hence zero-based offset 10000. The number is
  // spelled out, so a change to kMaxDepth must be repeated here.
  EXPECT_EQ(deep.error().text, "invalid character '[' exceeded max depth at offset 10000");
  // A document of nothing but brackets must fail cleanly, not exhaust memory or stack.
  EXPECT_FALSE(traceOf(std::string(4 << 20, '[')));
}

}  // namespace
}  // namespace bugdrop::json
