// GitLab REST API (v4) client: create an issue. Answers 429 and 5xx are retried
// (6 attempts in all) after growing random waits, or after a 429 until the time its
// RateLimit-Reset names; requests are paced to two thirds of the RateLimit-Limit the
// server announced for the API base, which is fetched once before the first request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/httpclient/http_client.h"

namespace bugdrop::gitlab {

// The create-issue options; sent as {"title","description","confidential","labels"}
// in that order, "labels" as one comma-joined string and left out when empty.
struct createIssueOptions {
  std::string title{};
  std::string description{};
  bool confidential = false;
  std::vector<std::string> labels{};
};

struct issue {
  std::string WebURL;  // "web_url" of the answer, "" when the answer has none
};

// What the client needs of the world: the transport, the clocks, sleeping and a random
// source. Tests supply fakes to drive the retry and pacing rules without real waits.
struct environment {
  std::function<Result<httpclient::clientResponse>(const httpclient::clientRequest&)> send;
  std::function<std::chrono::system_clock::time_point()> wall_now;    // for RateLimit-Reset
  std::function<std::chrono::steady_clock::time_point()> steady_now;  // for pacing
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
};

class client {
 public:
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Makes a client authenticated with token as a private token, its base address
  // derived from gitlab_url ("/" added, parsed as a URL, "api/v4/" added to the
  // path); fails with the URL parser's error. An empty gitlab_url gives the base
  // "/api/v4/", with which every request fails without reaching a server. Each
  // attempt is limited to 5 minutes.
  [[nodiscard]] static Result<std::unique_ptr<client>> create(std::string token,
                                                              std::string_view gitlab_url);
  // The same with the given environment in place of the real network, clocks, sleep
  // and randomness.
  [[nodiscard]] static Result<std::unique_ptr<client>> create(std::string token,
                                                              std::string_view gitlab_url,
                                                              environment env);

  // The API base address, e.g. "https://gitlab.example.com/api/v4/".
  std::string baseURL() const;

  // Creates an issue in the project with that ID and yields it. Statuses 200, 201,
  // 202, 204 and 304 are success. Fails with the transport's text when no answer
  // arrives (not retried), with "POST URL: STATUS MESSAGE" for another status once
  // the retries are used up, and with the JSON reader's text for an unreadable
  // answer. Safe to call from many threads at once.
  [[nodiscard]] Result<issue> createIssue(int64_t project_id,
                                          const createIssueOptions& options) const;

 private:
  struct state;
  explicit client(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::gitlab
