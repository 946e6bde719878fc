/*
 * Runs tables of written mailboxes through the parser and the header writer. Accepted forms are
 * checked for both name and address, refused ones for the exact reason, and header forms for the
 * exact text. The refusals matter beyond pass or fail, because the parser makes two tries and the
 * expected text fixes whose error is reported.
 */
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
  // In the row with comments, the bare try stops at the blank after Pete for want of an @. The
  // second try then skips "(the boss)" before the '<' and "(work)" after the '>'.
  for (const auto& c : cases) {
    auto a = parseAddress(c.in);
    // The error is read only when the assertion fails, so a parsed address is never asked for one.
    ASSERT_TRUE(a) << c.in << ": " << a.error().text;
    EXPECT_EQ(a->Name, c.name) << c.in;
    EXPECT_EQ(a->Address, c.addr) << c.in;
  }
}

TEST(parseAddress, RefusesWhatIsNotOneMailboxSayingWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty address"},
      {"   ", "empty address"},
      {"no-at-sign", "missing @ in address"},
      {"Name Only", "missing @ in address"},
      {"a@b.com, c@d.com", "more than one address"},
      {"<a@b.com", "unclosed < in address"},
      {"a@", "nothing after the @ in address"},
      {"@b.com", "nothing before the @ in address"},
      {"a..b@c.com", "misplaced dot in address"},
      {"\"unclosed@b.com", "unclosed quote in address"},
      {"\"a\x01\"@b.com", "control character in quotes in address"},
      {"a@[1.2.3.4", "unclosed [ in address"},
      {"a@[1 2]", "invalid character in bracketed domain"},
      {"(comment a@b.com", "unclosed comment in address"},
      {"a@b.com\r\nBcc: x@y.com", "invalid character in address"},
      {"Name <a@b.com>\nBcc: x@y.com", "invalid character in address"},
  };
  for (const auto& [in, want] : cases) {
    auto a = parseAddress(in);
    ASSERT_FALSE(a) << in;
    EXPECT_EQ(a.error().text, "mail: " + std::string(want)) << in;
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
  // Three blanks before the '<' shrink to one because the name is rebuilt, while an address
  // without a name keeps its brackets because the input is returned untouched. The comma is no
  // atom character, so Doe, John stays quoted.
  for (const auto& c : cases) EXPECT_EQ(headerAddress(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bugdrop::smtp
