/*
 * Checks the issue client's addresses, request bodies, error texts, retries and pacing without a
 * network or real waiting. The functions from fakeWorld::env() share one fakeWorld: send records
 * the request and picks the answer, while sleep records the wait and moves both clocks on. A test
 * scripts the answers, makes a client from that environment, calls createIssue and then compares
 * the recorded requests and sleeps. The tests of the base address and of the empty URL use the
 * default environment instead, as no request of theirs reaches a server.
 */
#include "platform/gitlab/gitlab_client.h"

#include <gtest/gtest.h>

#include <deque>

namespace bugdrop::gitlab {
namespace {

using namespace std::chrono_literals;
using httpclient::clientRequest;
using httpclient::clientResponse;

// A scripted GitLab: answers from a queue (then the default), records every request,
// and a clock that moves only when the client sleeps.
struct fakeWorld {
  std::vector<clientRequest> requests;
  // Used up from the front by requests other than GET, so a test need not script an answer for the
  // base fetch.
  std::deque<Result<clientResponse>> replies;
  // Has no RateLimit-Limit header, so requests are unpaced unless a test adds one.
  clientResponse base_answer{.status = 200};  // the answer to the initial GET
  Result<clientResponse> fallback = clientResponse{.status = 201, .body = R"({"web_url":"u"})"};
  std::vector<std::chrono::nanoseconds> sleeps;
  // A whole number of seconds, so that a RateLimit-Reset, which is in whole seconds, gives exact
  // waits.
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
  double random = 0.5;

  environment env() {
    // The functions hold a pointer to this fakeWorld, so it must stay in place and outlive every
    // client made from them.
    return environment{
        .send = [this](const clientRequest& r) -> Result<clientResponse> {
          requests.push_back(r);
          if (r.method == "GET") return base_answer;
          if (replies.empty()) return fallback;
          // Copied out before pop_front, which destroys the queued element.
          auto next = replies.front();
          replies.pop_front();
          return next;
        },
        .wall_now = [this] { return wall; },
        .steady_now = [this] { return steady; },
        .sleep =
            [this](std::chrono::nanoseconds d) {
              sleeps.push_back(d);
              // The system clock's tick may be coarser than a nanosecond, and such a conversion
              // needs an explicit cast.
              wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
              steady += d;
            },
        .random = [this] { return random; },
    };
  }

  // Leaves out the base fetch, so the size is the number of attempts at creating issues.
  std::vector<clientRequest> posts() const {
    std::vector<clientRequest> out;
    for (const auto& r : requests) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

// Yields the first match; the marker tells a missing header from an empty one.
std::string headerOf(const clientRequest& r, std::string_view name) {
  for (const auto& f : r.headers) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

clientResponse status(int code, std::vector<httpclient::field> headers = {},
                      std::string body = "") {
  return clientResponse{.status = code, .headers = std::move(headers), .body = std::move(body)};
}

TEST(create, DerivesTheAPIBase) {
  // A final slash makes no difference, and a path already ending in api/v4 does not get it twice.
  const std::pair<const char*, const char*> rows[] = {
      {"https://gitlab.example.com", "https://gitlab.example.com/api/v4/"},
      {"https://gitlab.example.com/", "https://gitlab.example.com/api/v4/"},
      {"https://example.com/gitlab", "https://example.com/gitlab/api/v4/"},
      {"https://example.com/api/v4", "https://example.com/api/v4/"},
      {"https://example.com/x/api/v4/", "https://example.com/x/api/v4/"},
      {"", "/api/v4/"},
  };
  for (const auto& [in, want] : rows) {
    auto c = client::create("t", in);
    ASSERT_TRUE(c) << in << ": " << c.error().text;
    EXPECT_EQ((*c)->baseURL(), want) << in;
  }
  auto bad = client::create("t", "http://h:x");
  ASSERT_FALSE(bad);
  // The quoted URL ends in "/" although the input did not: the slash is added before parsing.
  EXPECT_EQ(bad.error().text, R"(invalid URL "http://h:x/": invalid port ":x" after host)");
  auto no_scheme = client::create("t", ":8080");
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().text, R"(invalid URL ":8080/": missing scheme before ":")");
}

TEST(createIssue, FetchesTheBaseOnceWithoutTokenThenPostsTheOptions) {
  fakeWorld w;
  auto c = client::create("glpat-secret", "http://127.0.0.1:1/gl", w.env());
  ASSERT_TRUE(c);
  // Labels are joined as they stand: duplicates stay, and the comma inside "a,b" looks like a
  // separator in the result, "ui,a,b,ui".
  auto first = (*c)->createIssue(
      7,
      {.title = "T", .description = "D <x>", .confidential = true, .labels = {"ui", "a,b", "ui"}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->WebURL, "u");
  // Project ID 0 and the empty description are still sent; only the empty label list is dropped
  // from the body.
  auto second = (*c)->createIssue(0, {.title = "T2", .description = "", .labels = {}});
  ASSERT_TRUE(second);

  ASSERT_EQ(w.requests.size(), 3u);
  const clientRequest& get = w.requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "http://127.0.0.1:1/gl/api/v4/");
  // The base fetch goes out without the token, which only the POST carries.
  EXPECT_EQ(headerOf(get, "PRIVATE-TOKEN"), "<absent>");

  const clientRequest& post = w.requests[1];
  EXPECT_EQ(post.url, "http://127.0.0.1:1/gl/api/v4/projects/7/issues");
  EXPECT_EQ(headerOf(post, "PRIVATE-TOKEN"), "glpat-secret");
  EXPECT_EQ(headerOf(post, "Accept"), "application/json");
  EXPECT_EQ(headerOf(post, "Content-Type"), "application/json");
  EXPECT_EQ(
      post.body,
      R"({"title":"T","description":"D \u003cx\u003e","confidential":true,"labels":"ui,a,b,ui"})"
      "\n");
  EXPECT_EQ(w.requests[2].url, "http://127.0.0.1:1/gl/api/v4/projects/0/issues");
  EXPECT_EQ(w.requests[2].body, R"({"title":"T2","description":"","confidential":false})"
                                "\n");
  EXPECT_TRUE(w.sleeps.empty());
}

TEST(createIssue, AnswersAndTheirErrors) {
  struct row {
    Result<clientResponse> reply;
    std::string want;  // web_url, or the error text
    bool ok;
  };
  const std::string addr = "POST http://h/api/v4/projects/3/issues: ";
  // 203 fails although it is a 2xx, and an answer without a message leaves the bare status. In
  // "404 404 Project Not Found" the first number is the status, the second part of the server's
  // message.
  const row rows[] = {
      {status(200, {}, R"({"web_url":"https://h/g/p/-/issues/1"})"), "https://h/g/p/-/issues/1",
       true},
      {status(202, {}, R"({"id":1})"), "", true},
      {status(204), "", true},
      {status(304), "", true},
      {status(203, {}, "{}"), addr + "203", false},
      {status(404, {}, R"({"message":"404 Project Not Found"})"),
       addr + "404 404 Project Not Found", false},
      {status(400, {}, R"({"error":"title is missing"})"), addr + "400 title is missing", false},
      {status(201, {}, "<html>"), "invalid character '<' looking for beginning of value", false},
      {Result<clientResponse>(fail(
           R"(POST "http://h/api/v4/projects/3/issues": connect to 1.2.3.4:80: connection refused)")),
       R"(POST "http://h/api/v4/projects/3/issues": connect to 1.2.3.4:80: connection refused)",
       false},
  };
  for (const row& r : rows) {
    fakeWorld w;
    // Just one scripted reply: a retry would get the 201 fallback and show up as a second POST.
    w.replies.push_back(r.reply);
    auto c = client::create("t", "http://h", w.env());
    ASSERT_TRUE(c);
    auto got = (*c)->createIssue(3, {.title = "t"});
    ASSERT_EQ(got.has_value(), r.ok) << r.want;
    EXPECT_TRUE((r.ok ? got->WebURL : got.error().text).starts_with(r.want))
        << (r.ok ? got->WebURL : got.error().text);
    // Nothing but a 429 or 5xx is retried, a connection failure included.
    EXPECT_EQ(w.posts().size(), 1u) << r.want;
  }
}

TEST(createIssue, RetriesTooManyRequestsAndServerErrorsWithTheirWaits) {
  fakeWorld w;
  const auto reset_at =
      std::chrono::duration_cast<std::chrono::seconds>((w.wall + 10s).time_since_epoch()).count();
  w.replies = {
      status(500), status(502), status(429, {{"RateLimit-Reset", std::to_string(reset_at)}}),
      status(429), status(503), status(201, {}, R"({"web_url":"ok"})")};
  auto c = client::create("t", "http://h", w.env());
  ASSERT_TRUE(c);
  auto got = (*c)->createIssue(1, {.title = "t"});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->WebURL, "ok");
  EXPECT_EQ(w.posts().size(), 6u);
  // random() = 0.5: 5xx waits (n+1) x 800 ms; a 429 waits until its reset (10 s after
  // the start, of which 2.4 s have gone by) or else 100 ms, plus 150 ms.
  const std::vector<std::chrono::nanoseconds> want = {800ms, 1600ms, 7600ms + 150ms, 250ms, 4000ms};
  // The factor counts attempts of either kind: the 503 answers the fifth, so it waits 5 x 800 =
  // 4000 ms despite the two 429s before it.
  EXPECT_EQ(w.sleeps, want);
}

TEST(createIssue, GivesUpAfterSixAttemptsWithTheLastAnswer) {
  fakeWorld w;
  // The lowest random value: 700 ms per step after a 5xx, and nothing added after a 429.
  w.random = 0;
  w.fallback = status(500, {}, R"({"message":"boom"})");
  // A reset in the past still waits the 100 ms floor.
  w.replies = {status(429, {{"RateLimit-Reset", "1000"}}, R"({"message":"slow down"})")};
  auto c = client::create("t", "http://h", w.env());
  ASSERT_TRUE(c);
  auto got = (*c)->createIssue(1, {.title = "t"});
  ASSERT_FALSE(got);
  // The text comes from the last answer, not from the "slow down" of the first.
  EXPECT_EQ(got.error().text, "POST http://h/api/v4/projects/1/issues: 500 boom");
  EXPECT_EQ(w.posts().size(), 6u);
  // Five waits for six attempts, as none follows the last. The 429 took the first step, so the 5xx
  // waits begin at 2 x 700 = 1400 ms.
  const std::vector<std::chrono::nanoseconds> want = {100ms, 1400ms, 2100ms, 2800ms, 3500ms};
  EXPECT_EQ(w.sleeps, want);
}

TEST(createIssue, PacesToTheAnnouncedLimit) {
  struct row {
    std::string limit;  // RateLimit-Limit of the base answer, "" for none
    int requests;
    std::vector<std::chrono::nanoseconds> want;
  };
  // 600/min: 6.6 a second after a burst of 3. 60/min: 0.66 a second, and a burst of
  // 0.33 that is raised to one request.
  auto every = [](double per_second) {
    // The gap between requests at that rate: 6.6 a second gives about 151.5 ms, 0.66 about 1.515
    // s.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(1 / per_second));
  };
  // Five requests less a burst of 3 leave two waits, as do three less a burst of 1. A limit that
  // is missing, zero or not a number turns pacing off.
  const row rows[] = {
      {"600", 5, {every(6.6), every(6.6)}},
      {"60", 3, {every(0.66), every(0.66)}},
      {"", 10, {}},
      {"0", 10, {}},
      {"lots", 10, {}},
  };
  for (const row& r : rows) {
    fakeWorld w;
    if (!r.limit.empty()) w.base_answer.headers = {{"RateLimit-Limit", r.limit}};
    auto c = client::create("t", "http://h", w.env());
    ASSERT_TRUE(c);
    // Time stands still between calls, so the allowance grows back only through the recorded
    // sleeps.
    for (int i = 0; i < r.requests; ++i) ASSERT_TRUE((*c)->createIssue(1, {.title = "t"}));
    ASSERT_EQ(w.sleeps.size(), r.want.size()) << r.limit;
    for (std::size_t i = 0; i < r.want.size(); ++i) {
      // Allows a microsecond for floating-point rounding.
      EXPECT_NEAR(w.sleeps[i].count(), r.want[i].count(), 1000) << r.limit << " #" << i;
    }
    EXPECT_EQ(w.posts().size(), static_cast<std::size_t>(r.requests));
  }
}

TEST(createIssue, FailedBaseFetchLeavesRequestsUnpaced) {
  fakeWorld w;
  auto env = w.env();
  // Kept apart because env.send is replaced next; the new function passes everything but the GET
  // on to it.
  auto send = env.send;
  env.send = [&](const clientRequest& r) -> Result<clientResponse> {
    if (r.method == "GET") {
      // Recorded here, since the fake's own send never sees this request.
      w.requests.push_back(r);
      return fail("GET \"http://h/api/v4/\": connection closed without an answer");
    }
    return send(r);
  };
  auto c = client::create("t", "http://h", env);
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*c)->createIssue(1, {.title = "t"}));
  EXPECT_TRUE(w.sleeps.empty());
  // The failed fetch is not tried again by the later calls.
  EXPECT_EQ(w.requests.size(), 6u);  // one GET, five POSTs
}

TEST(createIssue, EmptyGitlabURLFailsEveryRequestWithoutAServer) {
  auto c = client::create("t", "");
  ASSERT_TRUE(c);
  auto got = (*c)->createIssue(0, {.title = "t"});
  ASSERT_FALSE(got);
  // Transport failures quote the URL, while errors made from a status carry it bare.
  EXPECT_EQ(got.error().text,
            R"(POST "/api/v4/projects/0/issues": the URL has no scheme (http or https))");
}

}  // namespace
}  // namespace bugdrop::gitlab
