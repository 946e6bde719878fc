#include "platform/smtp/address.h"

#include <gtest/gtest.h>

namespace bugdrop::smtp {
namespace {

TEST(parseAddress, AcceptsMailboxForms) {
  struct {
    const char* in;
    const char* name;
    const char* addr;
  } cases[] = {
      {"bugs@example.com", "", "bugs@example.com"},
      {"  <bugs@example.com> ", "", "bugs@example.com"},
      {"Bug Drop <bugs@example.com>", "Bug Drop", "bugs@example.com"},
      {"\"Doe, John\" <j.doe@example.com>", "Doe, John", "j.doe@example.com"},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com"},
      {"\"a b\"@example.com", "", "\"a b\"@example.com"},
      {"x@[127.0.0.1]", "", "x@[127.0.0.1]"},
      {"Pete (the boss) <pete@example.com> (work)", "Pete", "pete@example.com"},
      {"J\xc3\xb6rg <j@example.de>", "J\xc3\xb6rg", "j@example.de"},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().text;
    EXPECT_EQ(a->Name, c.name) << c.in;
    EXPECT_EQ(a->Address, c.addr) << c.in;
  }
}

TEST(parseAddress, RefusesWhatIsNotOneMailbox) {
  const char* cases[] = {
      "",
      "   ",
      "no-at-sign",
      "Name Only",
      "a@b.com, c@d.com",
      "<a@b.com",
      "a@",
      "@b.com",
      "a..b@c.com",
      "\"unclosed@b.com",
      "a@b.com\r\nBcc: x@y.com",
      "Name <a@b.com>\nBcc: x@y.com",
  };
  for (const char* c : cases) {
    auto a = parseAddress(c);
    EXPECT_FALSE(a) << c;
    if (!a) {
      EXPECT_TRUE(a.error().text.starts_with("mail: ")) << a.error().text;
    }
  }
}

TEST(headerAddress, RewritesDisplayNamesSafely) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"bugs@example.com", "bugs@example.com"},
      {"<bugs@example.com>", "<bugs@example.com>"},
      {"Bugdrop   <bugs@example.com>", "Bugdrop <bugs@example.com>"},
      {"\"Doe, John\" <j@example.com>", "\"Doe, John\" <j@example.com>"},
      {"\"say \\\"hi\\\"\" <j@example.com>", "\"say \\\"hi\\\"\" <j@example.com>"},
      {"J\xc3\xb6rg <j@example.de>", "=?UTF-8?q?J=C3=B6rg?= <j@example.de>"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerAddress(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bugdrop::smtp
