#include "platform/httpclient/json_answer.h"

#include <gtest/gtest.h>

namespace bugdrop::httpclient {
namespace {

TEST(readStringMembers, CaseInsensitiveLastWinsNullUnsetOthersRefused) {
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
      {R"({"html_url":5})", R"(json: "html_url" in the answer must be a string, not a number)",
       false},
      {R"({"html_url":{}})", R"(json: "html_url" in the answer must be a string, not an object)",
       false},
      {R"([{"html_url":"x"}])", "json: the answer must be an object, not an array", false},
      {"true", "json: the answer must be an object, not a boolean", false},
      {R"({"html_url":)", "unexpected EOF", false},
  };
  for (const row& r : rows) {
    auto got = readStringMembers(r.body, {"html_url"}, "the answer");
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
