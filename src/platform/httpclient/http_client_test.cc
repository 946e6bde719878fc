#include "platform/httpclient/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/http_peer.h"

namespace bugdrop::httpclient {
namespace {

using peer = fixture::httpPeer;

const std::string kCreated =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-RateLimit-Remaining:  7 \r\n"
    "Content-Length: 11\r\n\r\n{\"id\": 42}\n";

TEST(httpClient, SendsExactlyTheRequestAndReadsTheAnswer) {
  peer p(kCreated);
  httpClient client({.timeout = std::chrono::seconds(10), .bearer_token = "s3cret"});
  auto r = client.send({.method = "POST",
                        .url = p.url("/repos/a/b/issues"),
                        .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                        .body = "{\"title\":\"t\"}"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"id\": 42}\n");
  EXPECT_EQ(r->header("x-ratelimit-remaining"), "7");
  EXPECT_EQ(r->header("Missing"), "");

  auto reqs = p.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& q = reqs[0];
  EXPECT_TRUE(q.starts_with("POST /repos/a/b/issues HTTP/1.1\r\n")) << q;
  EXPECT_NE(q.find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nUser-Agent: " + std::string(userAgent()) + "\r\n"), std::string::npos);
  EXPECT_NE(q.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nX-Empty:"), std::string::npos) << q;
  EXPECT_TRUE(q.ends_with("\r\n\r\n{\"title\":\"t\"}")) << q;
  // Nothing libcurl would add on its own.
  EXPECT_EQ(q.find("Accept:"), std::string::npos) << q;
  EXPECT_EQ(q.find("Expect:"), std::string::npos) << q;
  EXPECT_EQ(q.find("x-www-form-urlencoded"), std::string::npos) << q;
  EXPECT_TRUE(userAgent().starts_with("bugdrop/"));
}

TEST(httpClient, ReusesConnectionsAndServesManyThreads) {
  peer p(kCreated);
  httpClient client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.send({.method = "GET", .url = p.url()});
    ASSERT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(p.connections(), 1);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = client.send({.method = "POST", .url = p.url("/x"), .body = "b"});
        if (r && r->status == 201) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
  EXPECT_EQ(p.requests().size(), 43u);
}

TEST(httpClient, FailuresNameMethodURLAndReason) {
  int port = 0;
  {
    peer closed("");
    port = std::stoi(closed.url().substr(17));
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
  httpClient client({.timeout = std::chrono::milliseconds(300)});
  struct row {
    std::string method, url, want;
  };
  const row rows[] = {
      {"POST", refused,
       "POST \"" + refused + "\": connect to 127.0.0.1:" + std::to_string(port) +
           ": connection refused"},
      {"POST", "/api/v4/projects/0/issues",
       R"(POST "/api/v4/projects/0/issues": the URL has no scheme (http or https))"},
      {"GET", "ftp://h/x", R"(GET "ftp://h/x": unsupported URL scheme "ftp" (http or https))"},
      {"POST", "http:///x", R"(POST "http:///x": the URL has no host)"},
      {"POST", "http://u:pw@127.0.0.1:" + std::to_string(port) + "/",
       "POST \"http://u:***@127.0.0.1:" + std::to_string(port) +
           "/\": connect to 127.0.0.1:" + std::to_string(port) + ": connection refused"},
      {"POST", "http://h:x/", R"(invalid URL "http://h:x/": invalid port ":x" after host)"},
      {"PO ST", "http://h/", R"(invalid method "PO ST" for "http://h/")"},
  };
  for (const row& r : rows) {
    auto got = client.send({.method = r.method, .url = r.url});
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error().text, r.want);
  }

  // A line break in a value would start a header of its own; nothing is sent.
  auto injected = client.send({.method = "POST", .url = refused, .headers = {{"X", "a\r\nB: c"}}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text,
            "POST \"" + refused + "\": control character in the value of header \"X\"");
  httpClient bad_token({.bearer_token = "tok\nX-Evil: 1"});
  auto leaked = bad_token.send({.method = "POST", .url = refused});
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error().text,
            "POST \"" + refused + "\": control character in the value of header \"Authorization\"");
}

TEST(httpClient, TimeLimitAndCancellation) {
  peer silent("", true);
  httpClient client({.timeout = std::chrono::milliseconds(200)});
  auto r = client.send({.method = "POST", .url = silent.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "POST \"" + silent.url("/slow") +
                                "\": no complete answer within the time limit of 200 ms (no "
                                "answer head yet)");

  httpClient unlimited({.timeout = std::chrono::milliseconds(0)});
  std::stop_source stop;
  std::thread canceller([&] {
    while (silent.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto c = unlimited.send({.method = "POST", .url = silent.url("/c"), .stop = stop.get_token()});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "POST \"" + silent.url("/c") + "\": request canceled");
}

}  // namespace
}  // namespace bugdrop::httpclient

namespace bugdrop::httpclient {
namespace {

TEST(httpClient, StatusTextIsTheReasonPhraseAsSent) {
  const struct {
    std::string status_line;
    int status;
    std::string text;
  } rows[] = {
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/1.1 418 I'm a Teapot", 418, "418 I'm a Teapot"},
      {"HTTP/1.0 500 Boom  ", 500, "500 Boom  "},
      {"HTTP/1.1 204", 204, "204"},
  };
  for (const auto& row : rows) {
    peer p(row.status_line + "\r\nContent-Length: 2\r\n\r\nok");
    httpClient client({.timeout = std::chrono::seconds(10)});
    auto r = client.send({.method = "POST", .url = p.url(), .body = "{}"});
    ASSERT_TRUE(r) << row.status_line << ": " << r.error().text;
    EXPECT_EQ(r->status, row.status) << row.status_line;
    EXPECT_EQ(r->status_text, row.text) << row.status_line;
  }
}

TEST(httpClient, HeadersOnlyEndsWithTheHeadAndIgnoresTheBody) {
  // The head promises a body that never comes in full.
  peer p("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000000\r\n\r\npartial");
  httpClient client({.timeout = std::chrono::milliseconds(500)});
  auto r =
      client.send({.method = "POST", .url = p.url("/hook"), .body = "{}", .headers_only = true});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->status_text, "500 Internal Server Error");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("Content-Length"), "1000000");

  // Without it the client waits for the promised body until its time limit.
  auto whole = client.send({.method = "POST", .url = p.url("/hook"), .body = "{}"});
  ASSERT_FALSE(whole);
  EXPECT_NE(
      whole.error().text.find("within the time limit of 500 ms (the body was still arriving)"),
      std::string::npos)
      << whole.error().text;
}

}  // namespace
}  // namespace bugdrop::httpclient

namespace bugdrop::httpclient {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(httpClient, AnswersOverTheLimitsFailNamingTheDestination) {
  auto answer = [](std::string extra_header, std::size_t body) {
    return "HTTP/1.1 200 OK\r\n" + extra_header + "Content-Length: " + std::to_string(body) +
           "\r\n\r\n" + std::string(body, 'b');
  };
  // The head "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" is 40 bytes.
  const struct {
    const char* label;
    std::string reply;
    bool headers_only;
    std::string want;  // "" for success
  } rows[] = {
      {"body at the limit", answer("", 100), false, ""},
      {"body over the limit", answer("", 101), false, "has more than 100 bytes of body"},
      {"body over the limit, not read", answer("", 101), true, ""},
      {"head at the limit", answer("X: " + std::string(155, 'h') + "\r\n", 100), false, ""},
      {"head over the limit", answer("X: " + std::string(156, 'h') + "\r\n", 100), true,
       "has more than 200 bytes of header"},
      {"interim heads count", repeat("HTTP/1.1 100 Continue\r\n\r\n", 9) + answer("", 1), true,
       "has more than 200 bytes of header"},
  };
  for (const auto& row : rows) {
    peer p(row.reply);
    httpClient client(
        {.timeout = std::chrono::seconds(10), .max_header_bytes = 200, .max_body_bytes = 100});
    auto r = client.send(
        {.method = "POST", .url = p.url("/x"), .body = "{}", .headers_only = row.headers_only});
    if (row.want.empty()) {
      EXPECT_TRUE(r) << row.label << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << row.label;
    EXPECT_EQ(r.error().text,
              "POST \"" + p.url("/x") + "\": answer from " + p.url("") + " " + row.want)
        << row.label;
  }
}

}  // namespace
}  // namespace bugdrop::httpclient
