/*
 * Runs the GitHub client against a local HTTP peer to check when an announced rate limit stops
 * later requests. The table varies the first answer and then looks at two more calls, both at what
 * they return and at how many requests reached the peer. A second test shows that the figures are
 * kept per client and not shared across the process.
 */
#include "platform/github/github_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "testing/http_peer.h"

namespace bugdrop::github {
namespace {

// Builds a raw HTTP response; headers is either empty or whole lines that each end in "\r\n",
// since the next header follows directly.
std::string answer(std::string status_line, std::string headers, std::string body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kCreated = answer("201 Created", "", R"({"html_url":"https://x/1"})");

TEST(githubRateLimit, AnExhaustedLimitHoldsLaterRequestsBackUntilItsReset) {
  // 4102444800 is 2100-01-01 00:00:00 UTC; 1 is long past.
  struct Case {
    std::string name;
    std::string first;  // the answer to the first request
    // Independent of second_sent: the 403 row fails its first call, yet its figures still hold the
    // later ones back.
    bool first_ok;
    bool second_sent;
  } cases[] = {
      {"used up",
       answer("201 Created",
              "X-RateLimit-Limit: 60\r\nX-RateLimit-Remaining: 0\r\n"
              "X-RateLimit-Reset: 4102444800\r\n",
              R"({"html_url":"https://x/1"})"),
       true, false},
      {"used up, refused",
       answer("403 Forbidden",
              "X-RateLimit-Limit: 60\r\nX-RateLimit-Remaining: 0\r\n"
              "X-RateLimit-Reset: 4102444800\r\n",
              R"({"message":"API rate limit exceeded"})"),
       false, false},
      {"reset passed",
       answer("201 Created",
              "X-RateLimit-Limit: 60\r\nX-RateLimit-Remaining: 0\r\n"
              "X-RateLimit-Reset: 1\r\n",
              R"({"html_url":"https://x/1"})"),
       true, true},
      {"one left",
       answer("201 Created",
              "X-RateLimit-Limit: 60\r\nX-RateLimit-Remaining: 1\r\n"
              "X-RateLimit-Reset: 4102444800\r\n",
              R"({"html_url":"https://x/1"})"),
       true, true},
      {"no figures", kCreated, true, true},
  };
  for (const auto& c : cases) {
    std::atomic<int> served{0};
    // Only the first request gets the row's answer. Later ones get kCreated, which carries no
    // figures, so what the client goes by stays what the first answer announced.
    fixture::httpPeer github(
        [&](const std::string&) { return served++ == 0 ? c.first : kCreated; });
    client gh("t0ken", github.url("/"));
    const std::string prefix = "POST " + github.url("/repos/o/r/issues") + ": ";
    auto first = gh.createIssue({}, "o", "r", {.title = "t"});
    EXPECT_EQ(first.has_value(), c.first_ok) << c.name;
    // Two rounds, because a call refused locally must not lift the hold for the next one; in the
    // "one left" row they also show that the client does not count remaining down by itself.
    for (int later = 0; later < 2; ++later) {
      auto next = gh.createIssue({}, "o", "r", {.title = "t"});
      if (c.second_sent) {
        ASSERT_TRUE(next) << c.name << ": " << next.error().text;
        EXPECT_EQ(next->HTMLURL, "https://x/1") << c.name;
      } else {
        ASSERT_FALSE(next) << c.name;
        EXPECT_EQ(next.error().text,
                  prefix +
                      "not sent: GitHub's rate limit of 60 requests is used up until "
                      "2100-01-01 00:00:00 UTC")
            << c.name;
      }
    }
    // Counted at the peer: 3 is the first call plus both later ones, while 1 proves that the
    // refused calls sent nothing.
    EXPECT_EQ(github.requests().size(), c.second_sent ? 3u : 1u) << c.name;
  }
}

// Both clients use the same token and address, so only state kept outside the client could make b
// refuse. The two requests counted are a's first and b's; a's second never leaves.
TEST(githubRateLimit, EachClientKeepsItsOwnFigures) {
  fixture::httpPeer github(answer("201 Created",
                                  "X-RateLimit-Limit: 60\r\nX-RateLimit-Remaining: 0\r\n"
                                  "X-RateLimit-Reset: 4102444800\r\n",
                                  R"({"html_url":"https://x/1"})"));
  client a("t0ken", github.url("/"));
  client b("t0ken", github.url("/"));
  ASSERT_TRUE(a.createIssue({}, "o", "r", {}));
  EXPECT_FALSE(a.createIssue({}, "o", "r", {}));
  EXPECT_TRUE(b.createIssue({}, "o", "r", {})) << "b has heard nothing of a's limit";
  EXPECT_EQ(github.requests().size(), 2u);
}

}  // namespace
}  // namespace bugdrop::github
