// GitHub REST API client: create an issue, keeping the rate-limit state the answers
// announce so that an exhausted limit is not hammered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::github {

// The create-an-issue request; sent as {"title","body","labels"} in that order.
struct issueRequest {
  std::string title{};
  std::string body{};
  std::vector<std::string> labels{};  // always sent, [] when empty
};

struct issue {
  std::string HTMLURL;  // "html_url" of the answer, "" when the answer has none
};

class client {
 public:
  // token: sent as "Authorization: Bearer TOKEN"; api_url: base of the REST API,
  // "https://api.github.com/" by default (a missing trailing "/" is added). Each
  // request is limited to 5 minutes from sending until the answer has been read.
  client(std::string token, std::string api_url);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Creates an issue in owner/repo (both inserted into the path unchanged) and yields
  // it. Any 2xx answer but 202 is success. Fails with the transport's text when no
  // answer arrives or ctx stops the request; with "POST URL: STATUS MESSAGE" for any
  // other status (a password in the URL shown as "xxxxx"); with the JSON reader's text for an
  // unreadable answer; and, while an earlier answer said no requests remain (X-RateLimit-Remaining:
  // 0) and the time in its X-RateLimit-Reset has not come, with "POST URL: not sent: GitHub's rate
  // limit of N requests is used up until 2024-03-05 14:23:01 UTC" without sending
  // anything.
  // Safe to call from many threads at once.
  [[nodiscard]] Result<issue> createIssue(std::stop_token ctx, std::string_view owner,
                                          std::string_view repo, const issueRequest& request) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::github
