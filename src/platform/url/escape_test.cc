/*
 * Checks escaping, the byte classes and unescaping with tables of cases and with sweeps over all
 * 256 byte values. The sweeps compare escapesToItself with escape in every mode, and the two
 * character classes with sets written out by hand.
 */
#include "platform/url/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::url {
namespace {

TEST(escape, EachComponentKeepsItsOwnBytes) {
  struct Case {
    escapeMode m;
    std::string in, want;
  } cases[] = {
      {escapeMode::path, "/a b/c?d#e%f", "/a%20b/c%3Fd%23e%25f"},
      {escapeMode::path, "-_.~$&+,/:;=@!*'()", "-_.~$&+,/:;=@%21%2A%27%28%29"},
      {escapeMode::path, "\xc3\xa9\x7f", "%C3%A9%7F"},
      {escapeMode::query_component, "a b&c=d/e", "a+b%26c%3Dd%2Fe"},
      {escapeMode::user_password, "u@s:p/q?", "u%40s%3Ap%2Fq%3F"},
      {escapeMode::fragment, "a b!()*?/", "a%20b!()*?/"},
      {escapeMode::host, "[::1]:80", "[::1]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in, c.m), c.want) << c.in;
    // Comparing in with want gives the expected answer of escapesToItself, so a row whose text
    // stays as it is, such as "[::1]:80", expects true.
    EXPECT_EQ(escapesToItself(c.in, c.m), c.in == c.want) << c.in;
  }
  EXPECT_EQ(escapePath("/logs/a b.log"), "/logs/a%20b.log");
  EXPECT_TRUE(escapesToItself("/api/listing/2024-03-05/142301-K7QZ2MBA/", escapeMode::path));
  for (escapeMode m :
       {escapeMode::path, escapeMode::host, escapeMode::zone, escapeMode::user_password,
        escapeMode::query_component, escapeMode::fragment}) {
    // escapesToItself has a separate loop for paths, so both functions are compared in all six
    // modes. A space in a query component counts as changed, since it becomes '+'.
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      EXPECT_EQ(escapesToItself(one, m), escape(one, m) == one) << b;
    }
  }
}

TEST(characterClasses, SubDelimsAndUnreservedAreExactlyTheRfcSets) {
  const std::string sub_delims = "!$&'()*+,;=";
  const std::string unreserved =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
  // The sweep also covers bytes both classes must reject, including 0 and those from 0x80 up.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool in_sub = b != 0 && sub_delims.find(c) != std::string::npos;
    const bool in_unreserved = b != 0 && unreserved.find(c) != std::string::npos;
    EXPECT_EQ(isSubDelim(static_cast<unsigned char>(b)), in_sub) << b;
    EXPECT_EQ(isUnreserved(static_cast<unsigned char>(b)), in_unreserved) << b;
  }
}

TEST(unescape, DecodesAndRefusesMalformedEscapes) {
  // A row with an empty error expects success; in the others want is unused. The first two rows
  // show '+' staying in a path but becoming a space in a query component, while "%2b" yields a
  // real '+'. For "ab%2" the error quotes just the two bytes that are left.
  struct Case {
    escapeMode m;
    std::string in, want, error;
  } cases[] = {
      {escapeMode::path, "/a%20b%2Fc+d", "/a b/c+d", ""},
      {escapeMode::query_component, "a+b%2b", "a b+", ""},
      {escapeMode::path, "%zz", "", R"(bad percent escape "%zz")"},
      {escapeMode::path, "ab%2", "", R"(bad percent escape "%2")"},
      {escapeMode::host, "a%41", "", R"(percent escape "%41" not allowed in a host)"},
      {escapeMode::host, "a b", "", R"(invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    auto got = unescape(c.in, c.m);
    if (c.error.empty()) {
      // ASSERT ends the test on failure, as *got below needs a value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text, c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace bugdrop::url
