/*
 * Exercises the two tracker steps and the whole forwarding run without any outside service. GitHub
 * calls go over HTTP to a local peer that gives one canned answer and keeps what it received,
 * while GitLab calls end in a replaced send function that records them. The tests then compare the
 * returned address or error with the requests that were recorded. Both recorders add up over a
 * test, so a check on counts has to allow for earlier calls.
 */
#include "forward/forward.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/logger.h"
#include "platform/github/github_client.h"
#include "platform/gitlab/gitlab_client.h"
#include "platform/httpclient/http_client.h"
#include "testing/http_peer.h"

namespace bugdrop::forward {
namespace {

// Keeps the steps' log lines out of the test output.
class quietLog {
 public:
  // Relies on devnull_ being declared before old_: members are initialised in declaration order,
  // and the second initialiser uses the first.
  quietLog() : devnull_(::open("/dev/null", O_WRONLY)), old_(log::setOutputFd(devnull_)) {}
  ~quietLog() {
    // The old descriptor goes back before the close, or the logger would be left writing to a
    // closed one.
    log::setOutputFd(old_);
    ::close(devnull_);
  }

 private:
  int devnull_;
  int old_;
};

// Builds a whole 201 response around a JSON object with one member. Both arguments go in
// unescaped, so they must not need JSON escaping. For "html_url" and "u" the body is
// {"html_url":"u"}, and Content-Length is 16.
std::string created(std::string_view member, std::string_view url) {
  std::string body = "{\"" + std::string(member) + "\":\"" + std::string(url) + "\"}";
  return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Labels left at nullopt mean a report that carries no list at all, which is not the same value as
// an empty list.
payload report(std::string app, optionalList labels = std::nullopt) {
  payload p;
  p.ID = "2024-03-05/142301-K7QZ2MBA";
  p.AppName = std::move(app);
  p.UserText = "it broke";
  p.Labels = std::move(labels);
  return p;
}

// The request line and body of each request the peer saw.
std::vector<std::string> requestLines(fixture::httpPeer& peer) {
  std::vector<std::string> out;
  // Keeps only what stands before the first CRLF, such as "POST /repos/o/r/issues HTTP/1.1";
  // headers and body are dropped.
  for (const std::string& r : peer.requests()) out.push_back(r.substr(0, r.find("\r\n")));
  return out;
}

TEST(githubStep, MapsTheAppToOwnerAndRepositoryOrMakesNoIssue) {
  quietLog quiet;
  fixture::httpPeer github(created("html_url", "https://github.example/o/r/issues/1"));
  github::client gh("t0ken", github.url("/"));
  // The last two entries fail in different ways: "noslash" is found but cannot be split, while
  // "blank" is treated like an app with no entry.
  githubTarget target{.client = &gh,
                      .projects = {{"app", "octo/repo"},
                                   {"deep", "octo/repo/more"},
                                   {"noslash", "octorepo"},
                                   {"blank", ""}}};
  struct Case {
    std::string app;
    bool issue;
    std::string request_line;  // "" when nothing is sent
  } cases[] = {
      {"app", true, "POST /repos/octo/repo/issues HTTP/1.1"},
      // Only the first "/" separates owner from repository.
      {"deep", true, "POST /repos/octo/repo/more/issues HTTP/1.1"},
      {"noslash", false, ""},
      {"blank", false, ""},
      {"unknown", false, ""},
      {"App", false, ""},  // app names match exactly
  };
  for (const auto& c : cases) {
    // The peer's list grows across the cases, so each case is judged by the difference from this
    // count.
    const std::size_t before = github.requests().size();
    auto url = submitGithubIssue({}, target, "http://x/api/listing/r", report(c.app));
    // Making no issue is still a success: the result must hold a value even where that value is
    // nullopt.
    ASSERT_TRUE(url) << c.app << ": " << url.error().text;
    EXPECT_EQ(url->has_value(), c.issue) << c.app;
    if (c.issue) {
      EXPECT_EQ(**url, "https://github.example/o/r/issues/1") << c.app;
    }
    auto lines = requestLines(github);
    if (c.request_line.empty()) {
      EXPECT_EQ(lines.size(), before) << c.app << " sent a request";
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.app;
      EXPECT_EQ(lines.back(), c.request_line) << c.app;
    }
  }
  // A default target has a null client, so the step returns before it looks at the projects.
  EXPECT_EQ(submitGithubIssue({}, githubTarget{}, "l", report("app")).value(), std::nullopt)
      << "no client: not configured";
}

TEST(githubStep, SendsThePayloadsLabelsAndAnEmptyListWithoutThem) {
  quietLog quiet;
  fixture::httpPeer github(created("html_url", "u"));
  github::client gh("t0ken", github.url("/"));
  githubTarget target{.client = &gh, .projects = {{"app", "o/r"}}};
  ASSERT_TRUE(submitGithubIssue({}, target, "l", report("app", {{"crash", "ui"}})));
  ASSERT_TRUE(submitGithubIssue({}, target, "l", report("app")));
  auto requests = github.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Matching the end of the request pins the labels as the last JSON member, in the order given,
  // with a newline after the object.
  EXPECT_TRUE(requests[0].ends_with(",\"labels\":[\"crash\",\"ui\"]}\n")) << requests[0];
  // A report without labels sends the member as an empty list instead of leaving it out.
  EXPECT_TRUE(requests[1].ends_with(",\"labels\":[]}\n")) << requests[1];
}

// A GitLab that records each issue request and answers with a created issue.
struct fakeGitlab {
  std::vector<httpclient::clientRequest> posts;
  std::unique_ptr<gitlab::client> client;

  // The send function captures this, so the object must stay where it was built for as long as the
  // client is used.
  fakeGitlab() {
    // Fixed clocks, a sleep that returns at once and a constant random value keep the client from
    // really waiting or varying between runs.
    gitlab::environment env{
        .send = [this](const httpclient::clientRequest& r) -> Result<httpclient::clientResponse> {
          // Other methods get an empty 200 and are not recorded, so the size of posts counts issue
          // requests only.
          if (r.method != "POST") return httpclient::clientResponse{.status = 200};
          posts.push_back(r);
          return httpclient::clientResponse{
              .status = 201, .body = R"({"web_url":"https://gitlab.example/issues/7"})"};
        },
        .wall_now = [] { return std::chrono::system_clock::time_point(); },
        .steady_now = [] { return std::chrono::steady_clock::time_point(); },
        .sleep = [](std::chrono::nanoseconds) {},
        .random = [] { return 0.5; },
    };
    client = gitlab::client::create("t0ken", "http://gitlab.example", std::move(env)).value();
  }
};

TEST(gitlabStep, MapsProjectAndJoinsConfiguredAndReportedLabels) {
  quietLog quiet;
  fakeGitlab gl;
  gitlabTarget target{.client = gl.client.get(),
                      .projects = {{"app", 42}},
                      .labels = {{"app", {"triage"}}, {"other", {"x"}}},
                      .confidential = true};
  // Configured labels come first and the reported ones follow, joined by a comma. The second "app"
  // row would also show "crash" if the first had changed the configured list.
  struct Case {
    std::string app;
    optionalList labels;
    std::string path;
    std::string labels_json;
  } cases[] = {
      {"app", {{"crash"}}, "/api/v4/projects/42/issues", R"("labels":"triage,crash")"},
      {"app", std::nullopt, "/api/v4/projects/42/issues", R"("labels":"triage")"},
      // An unmapped app still asks for project 0 and gets GitLab's answer.
      {"unknown", {{"crash"}}, "/api/v4/projects/0/issues", R"("labels":"crash")"},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty list, so that posts[0] below belongs to this case.
    gl.posts.clear();
    auto url = submitGitlabIssue(target, "l", report(c.app, c.labels));
    ASSERT_TRUE(url) << c.app << ": " << url.error().text;
    EXPECT_EQ(url->value_or("none"), "https://gitlab.example/issues/7");
    ASSERT_EQ(gl.posts.size(), 1u) << c.app;
    EXPECT_TRUE(gl.posts[0].url.ends_with(c.path)) << gl.posts[0].url;
    EXPECT_NE(gl.posts[0].body.find(c.labels_json), std::string::npos) << gl.posts[0].body;
    EXPECT_NE(gl.posts[0].body.find(R"("confidential":true)"), std::string::npos)
        << gl.posts[0].body;
  }
  EXPECT_EQ(target.labels.at("app"), std::vector<std::string>{"triage"})
      << "the configured labels stay as they were";
}

TEST(forwardReport, GitlabsIssueIsTheAnswerAndAFailedStepIsNamed) {
  quietLog quiet;
  fixture::httpPeer github(created("html_url", "https://github.example/1"));
  github::client gh("t0ken", github.url("/"));
  fakeGitlab gl;
  // Starts with nothing configured; the blocks below switch destinations on and off in this one
  // object, so their order matters.
  destinations d;
  d.github = {.client = &gh, .projects = {{"app", "o/r"}}};
  // The directory need not exist: with no e-mail addresses set, sendEmail returns before it uses
  // the path.
  auto only_github = forwardReport(d, {}, "/nonexistent", "l", report("app"));
  ASSERT_TRUE(only_github) << only_github.error().text;
  EXPECT_EQ(*only_github, "https://github.example/1");

  d.gitlab = {.client = gl.client.get(), .projects = {{"app", 1}}, .labels = {}};
  auto both = forwardReport(d, {}, "/nonexistent", "l", report("app"));
  ASSERT_TRUE(both) << both.error().text;
  // Both trackers made an issue here, and GitLab's address replaced GitHub's.
  EXPECT_EQ(*both, "https://gitlab.example/issues/7");

  EXPECT_EQ(forwardReport(destinations{}, {}, "/nonexistent", "l", report("app")).value(), "")
      << "nothing configured: nothing forwarded, no URL";

  d.github.projects = {{"app", "o/r"}};
  fixture::httpPeer refusing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  github::client broken("t0ken", refusing.url("/"));
  d.github.client = &broken;
  auto failed = forwardReport(d, {}, "/nonexistent", "l", report("app"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, "github");
  // The error text names the method, the full address and the status, and the step passes it on
  // unchanged.
  EXPECT_EQ(failed.error().text, "POST " + refusing.url("/repos/o/r/issues") + ": 500");
  // The single post comes from the earlier run with both trackers; the failed run added none.
  EXPECT_TRUE(gl.posts.size() == 1u) << "a failed step stops the later ones";

  // A step failing after a tracker made its issue still names that issue: it exists.
  httpclient::httpClient webhooks;
  d.github.client = &gh;
  // With GitLab cleared and the working GitHub client back, the address expected below can only be
  // GitHub's.
  d.gitlab = {};
  d.webhooks.client = &webhooks;
  // "zz" is not a pair of hex digits, so this address holds an invalid percent escape and makes
  // the webhook step fail.
  d.webhooks.urls = {"http://x/%zz"};
  auto late = forwardReport(d, {}, "/nonexistent", "l", report("app"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().step, "webhooks");
  EXPECT_EQ(late.error().report_url, "https://github.example/1");
}

}  // namespace
}  // namespace bugdrop::forward
