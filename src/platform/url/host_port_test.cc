/*
 * Checks splitting and joining of addresses with a table of accepted and refused inputs, then
 * sends one address through both functions. Refusals are compared by their full text, so rewording
 * an error breaks a row.
 */
#include "platform/url/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::url {
namespace {

TEST(splitHostPort, SplitsOrFailsWithTheTextsStartUpLogs) {
  // An empty error marks a row that must split; host and port are unused in the others. The
  // accepted rows include an empty host, an empty port and a port that is not a number.
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {":9110", "", "9110", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"host:not-a-number", "host", "not-a-number", ""},
      {"9110", "", "", "address 9110: missing port in address"},
      {"", "", "", "missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the lines after it read the value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().text;
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text, c.error) << c.in;
    }
  }
}

TEST(joinHostPort, BracketsOnlyIPv6Literals) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(joinHostPort("::", "9110"), "[::]:9110");
  EXPECT_EQ(joinHostPort("", "25"), ":25");
  // The '%' of the zone goes through as it stands, with no percent-decoding either way: the joined
  // text is "[fe80::1%eth0]:0", and splitting takes the brackets off again.
  auto back = splitHostPort(joinHostPort("fe80::1%eth0", "0"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "fe80::1%eth0");
}

}  // namespace
}  // namespace bugdrop::url
