/*
 * Checks masking in a lone address, masking inside a longer message, and the collecting of
 * credentials. An address with "%zz", which does not parse, appears in all three tests, since
 * finding the password as written must not depend on parsing.
 */
#include "platform/url/redact.h"

#include <gtest/gtest.h>

#include "platform/core/strings.h"

namespace bugdrop::url {
namespace {

TEST(redactText, HidesPasswordsAndQueryValuesAsWritten) {
  const struct {
    std::string in;
    bool hide_query;
    std::string want;
  } rows[] = {
      {"https://hooks.example.com/bugdrop", true, "https://hooks.example.com/bugdrop"},
      {"http://u:pw@h:8080/x", false, "http://u:xxxxx@h:8080/x"},
      {"http://u:@h/", false, "http://u:xxxxx@h/"},
      {"http://u@h/", false, "http://u@h/"},
      // The last "@" of the authority ends the user information.
      {"http://u:p@ss@h/x@y", false, "http://u:xxxxx@h/x@y"},
      {"http://u:pw@h/x?token=abc&n=1&flag&e=#frag", true,
       "http://u:xxxxx@h/x?token=xxxxx&n=xxxxx&xxxxx&e=#frag"},
      {"http://h/x?token=abc", false, "http://h/x?token=abc"},
      {"//u:pw@h/x", false, "//u:xxxxx@h/x"},
      // Addresses that do not parse are hidden all the same.
      {"http://u:pw@h/%zz?k=v", true, "http://u:xxxxx@h/%zz?k=xxxxx"},
      {"http://u:pw@a b/", false, "http://u:xxxxx@a b/"},
      {"127.0.0.1:80/x?k=v", true, "127.0.0.1:80/x?k=xxxxx"},
      // A colon in the path is no password.
      {"http://h/a:b@c", false, "http://h/a:b@c"},
  };
  for (const auto& row : rows) EXPECT_EQ(redactText(row.in, row.hide_query), row.want) << row.in;
}

TEST(redactIn, ReplacesTheAddressAsWrittenAndAsQuoted) {
  // The tab makes the quoted form differ from raw. The text carries the address quoted, plain, and
  // quoted with a "/" after it, and each must be masked.
  const std::string raw = "http://u:pw@h/%zz\t?k=v";
  std::string text = "parse " + backslashQuoted(raw) + ": invalid URL escape; was " + raw +
                     "; parse " + backslashQuoted(raw + "/");
  EXPECT_EQ(redactIn(text, raw, true),
            "parse \"http://u:xxxxx@h/%zz\\t?k=xxxxx\": invalid URL escape; was "
            "http://u:xxxxx@h/%zz\t?k=xxxxx; parse \"http://u:xxxxx@h/%zz\\t?k=xxxxx/\"");
}

TEST(credentialsOf, PasswordDecodedQueryValuesAndBasicPair) {
  auto c = credentialsOf("http://us%65r:p%40ss@h/x?token=t%2Bk&n=1", true);
  // Order counts in this comparison: password as written, query values, then the decoded password.
  // "%40" decodes to '@', but "t%2Bk" stays as written because query values are not decoded.
  EXPECT_EQ(c.texts, (std::vector<std::string>{"p%40ss", "t%2Bk", "1", "p@ss"}));
  EXPECT_EQ(c.basic, "user:p@ss");
  // Without a successful parse there is no decoded password and no basic pair.
  auto bad = credentialsOf("http://u:pw@h/%zz");
  EXPECT_EQ(bad.texts, std::vector<std::string>{"pw"});
  EXPECT_EQ(bad.basic, "");
  // The query argument defaults to false, so the value "v" is not collected.
  EXPECT_TRUE(credentialsOf("http://h/x?k=v").texts.empty());
}

}  // namespace
}  // namespace bugdrop::url
