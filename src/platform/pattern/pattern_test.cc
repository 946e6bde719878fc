/*
 * Checks that a pattern must cover the whole text, that it sees bytes and not UTF-8 characters,
 * and that a bad expression yields an error.
 */
#include "platform/pattern/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::pattern {
namespace {

TEST(pattern, MatchesWholeTextsByteByByte) {
  auto p = pattern::compile(R"(^[a-z]+\.(log|txt)$)");
  ASSERT_TRUE(p) << p.error().text;
  struct Case {
    std::string text;
    bool match;
  } cases[] = {
      {"a.log", true},
      {"a.txt", true},
      {"a.log.gz", false},  // the whole text, not a prefix
      {"xa.logx", false},
      {"A.log", false},
      {"\xc3\xa9.log", false},  // two bytes, neither a-z
      {std::string("a\0.log", 6), false},
      {std::string(1 << 20, 'a') + ".log", true},  // long input, linear time
  };
  // The cut to 20 characters keeps a failure on the megabyte-long case readable.
  for (const auto& c : cases) EXPECT_EQ(p->fullMatch(c.text), c.match) << c.text.substr(0, 20);
  auto dot = pattern::compile("^.$");
  ASSERT_TRUE(dot);
  // A lone 0xff is not valid UTF-8, so this match depends on the Latin-1 option set in compile().
  EXPECT_TRUE(dot->fullMatch("\xff")) << "any single byte is one character";
}

TEST(pattern, RefusesAnExpressionThatDoesNotCompile) {
  auto p = pattern::compile("a(b");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text.starts_with("invalid pattern a(b: ")) << p.error().text;
}

}  // namespace
}  // namespace bugdrop::pattern
