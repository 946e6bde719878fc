#include "platform/httpclient/json_answer.h"

#include <gtest/gtest.h>

namespace bugdrop::httpclient {
namespace {

TEST(readStringMembers, GoDecodingRules) {
  struct row {
    std::string body;
    std::string want_url;  // or the error text
    bool ok;
  };
  const row rows[] = {
      {R"({"id":1,"html_url":"https://h/1","user":{"html_url":"nested"}})", "https://h/1", true},
      {R"({"HTML_URL":"upper"})", "upper", true},
      {R"({"html_url":"a","Html_Url":"b"})", "b", true},
      {R"({"html_url":null})", "", true},
      {R"({"labels":[{"html_url":"x"}]})", "", true},
      {"", "", true},
      {"null", "", true},
      {"{\"html_url\":\"x\"} trailing junk", "x", true},
      {R"({"html_url":5})",
       "json: cannot unmarshal number into Go struct field Issue.html_url of type string", false},
      {R"([{"html_url":"x"}])", "json: cannot unmarshal array into Go value of type Issue", false},
      {R"({"html_url":)", "unexpected EOF", false},
  };
  for (const row& r : rows) {
    auto got = readStringMembers(r.body, {"html_url"}, "Issue");
    ASSERT_EQ(got.has_value(), r.ok) << r.body;
    EXPECT_EQ(r.ok ? (*got)[0] : got.error().text, r.want_url) << r.body;
  }
}

TEST(errorMessage, PrefersMessageThenErrorThenBody) {
  EXPECT_EQ(errorMessage(R"({"message":"Not Found","documentation_url":"u"})"), "Not Found");
  EXPECT_EQ(errorMessage(R"({"error":"invalid_token"})"), "invalid_token");
  EXPECT_EQ(errorMessage("  <html>Bad gateway</html>\n"), "<html>Bad gateway</html>");
  EXPECT_EQ(errorMessage(""), "");
  EXPECT_EQ(errorMessage(R"({"documentation_url":"u"})"), "");
}

}  // namespace
}  // namespace bugdrop::httpclient
