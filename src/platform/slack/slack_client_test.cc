/*
 * Checks the texts the notifier builds: the request body, the reduced address and the errors of
 * Notify. The body is compared byte for byte once, then parsed back for texts that strain its
 * escaping. The addresses given to Notify have a path that plays the secret, so comparing the
 * whole error text also shows that none of it gets out.
 */
#include "platform/slack/slack_client.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace bugdrop::slack {
namespace {

TEST(messageBody, FollowsTheFixedLayout) {
  EXPECT_EQ(
      messageBody("it crashed\nApplication: kivo-desktop\nReport: L", "Notifier", "robot_face"),
      "{\"text\":\"it crashed\\nApplication: kivo-desktop\\nReport: L\", "
      "\"username\": \"Notifier\", \"icon_emoji\": \":robot_face:\"}");
}

TEST(messageBody, AnyTextYieldsValidJsonWithTheThreeMembers) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL of the third text, where a plain literal would end. The last three
  // bytes of the fifth encode a surrogate, which UTF-8 forbids.
  const std::string texts[] = {
      "say \"hi\" \\ back\\",
      "\nApplication: x\nReport: y",
      "ctl \x01\x1f\x7f\t\r\0 end"s,
      "caf\xc3\xa9 \xf0\x9f\x90\x9b",
      "bad \xff\xc3 utf-8 \xed\xa0\x80",
      "</script><!-- & \u2028",
  };
  for (const auto& text : texts) {
    std::string body = messageBody(text, "Notifier", "robot_face");
    rapidjson::Document d;
    // The flag makes the parser refuse malformed UTF-8, so a raw bad byte in the body fails here.
    d.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
    ASSERT_FALSE(d.HasParseError()) << body;
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(d.MemberCount(), 3u) << body;
    EXPECT_STREQ(d["username"].GetString(), "Notifier");
    EXPECT_STREQ(d["icon_emoji"].GetString(), ":robot_face:");
    // Built from pointer and length because the text may hold a NUL.
    std::string got(d["text"].GetString(), d["text"].GetStringLength());
    // The byte 0xFF occurs in no valid UTF-8, so it picks out the malformed text. There each bad
    // byte becomes one U+FFFD: two, then three.
    if (text.find('\xff') == std::string::npos) {
      EXPECT_EQ(got, text) << body;
    } else {
      EXPECT_EQ(got, "bad \xef\xbf\xbd\xef\xbf\xbd utf-8 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")
          << body;
    }
  }
}

TEST(reducedAddress, KeepsSchemeAndHostOnly) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://hooks.slack.com/services/T0/B0/secret", "https://hooks.slack.com"},
      {"http://127.0.0.1:8080/hook?token=secret#x", "http://127.0.0.1:8080"},
      {"https://user:pw@[::1]:9/x", "https://[::1]:9"},
      {"hooks.slack.com/services/secret", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reducedAddress(c.url), c.want) << c.url;
}

TEST(Notify, FailuresNameOnlySchemeAndHost) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://[::1/services/secret",
       "Can't connect to host http://[::1: invalid URL \"http://[::1\": missing ']' in host"},
      {"http://host:12ab/services/secret",
       "Can't connect to host http://host:12ab: invalid URL \"http://host:12ab\": invalid port "
       "\":12ab\" after host"},
      {"http://host/services/se\ncret",
       "Can't connect to host http://host: invalid URL \"http://host\": control character in URL"},
      {"hooks.slack.com/services/secret", "POST \"\": the URL has no scheme (http or https)"},
      {"ftp://host/services/secret",
       "POST \"ftp://host\": unsupported URL scheme \"ftp\" (http or https)"},
  };
  // The form of each address is enough to refuse it, so no host has to answer.
  for (const auto& c : cases) {
    auto st = newSlackClient(c.url)->Notify("text");
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().text, c.want) << c.url;
  }
}

}  // namespace
}  // namespace bugdrop::slack
