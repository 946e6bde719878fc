// Forwarding: after a report is stored, the destinations configured at start-up get it
// in a fixed order: GitHub, GitLab, Slack, e-mail, generic webhooks. Each step sees only
// its own client and settings; a step whose destination is not configured does nothing
// and succeeds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/core/error.h"
#include "report/payload.h"
#include "stats/stats.h"

namespace bugdrop {
namespace github {
class client;
}
namespace gitlab {
class client;
}
namespace slack {
class slackClient;
}
namespace httpclient {
class httpClient;
}
namespace background {
class slots;
}
}  // namespace bugdrop

namespace bugdrop::forward {

using report::append;
using report::optionalList;
using report::payload;

// A null client means "not configured".
struct githubTarget {
  const github::client* client = nullptr;
  std::map<std::string, std::string> projects;  // app name to "owner/repository"
};

struct gitlabTarget {
  const gitlab::client* client = nullptr;
  std::map<std::string, int64_t> projects;                 // app name to project ID
  std::map<std::string, std::vector<std::string>> labels;  // app name to its labels
  bool confidential = false;
};

struct slackTarget {
  const slack::slackClient* client = nullptr;
};

// No addresses means "not configured".
struct emailTarget {
  std::vector<std::string> to;
  std::string from;
  std::string server;
  std::string username;
  std::string password;
};

struct webhookTarget {
  const httpclient::httpClient* client = nullptr;
  std::vector<std::string> urls;
  std::string secret;                        // signs each body when set
  stats::serviceMetrics* metrics = nullptr;  // counts the background sends; null: not counted
  background::slots* slots = nullptr;        // the ceiling on sends at once; null: none
  int64_t max_sends = 0;                     // its size, for the log line of a wait
};

struct destinations {
  githubTarget github;
  gitlabTarget gitlab;
  slackTarget slack;
  emailTarget email;
  webhookTarget webhooks;
  stats::serviceMetrics* metrics = nullptr;  // counts each step's sends; null: not counted
};

// Takes each destination's settings from the configuration; the clients are the
// caller's, built at start-up, and must outlive the result.
[[nodiscard]] destinations destinationsFrom(const config& cfg, const github::client* gh,
                                            const gitlab::client* gl,
                                            const slack::slackClient* slack,
                                            const httpclient::httpClient* webhooks);

// The tracker steps yield the created issue's address (which a tracker may leave
// empty), or nullopt when they made no issue.
using issueURL = std::optional<std::string>;
[[nodiscard]] Result<issueURL> submitGithubIssue(std::stop_token ctx, const githubTarget& t,
                                                 std::string_view listing_url, const payload& p);
[[nodiscard]] Result<issueURL> submitGitlabIssue(const gitlabTarget& t,
                                                 std::string_view listing_url, const payload& p);
[[nodiscard]] Status submitSlackNotification(const slackTarget& t, std::string_view listing_url,
                                             const payload& p);
[[nodiscard]] Status sendEmail(const emailTarget& t, const std::string& report_dir,
                               const payload& p);
[[nodiscard]] Status submitGenericWebhook(const webhookTarget& t, std::string_view listing_url,
                                          std::string_view report_url, const payload& p);

// A failed forwarding step: its error, which step it was ("github", "gitlab", "slack",
// "email" or "webhooks"), and the tracker issue made before it failed ("" when none),
// which exists all the same.
struct stepError : Error {
  std::string step;
  std::string report_url;
};

// Runs every step in order and stops at the first that fails. Yields the report URL
// for the client's answer: the GitLab issue's when it made one, else the GitHub
// issue's, else "".
[[nodiscard]] std::expected<std::string, stepError> forwardReport(const destinations& d,
                                                                  std::stop_token ctx,
                                                                  const std::string& report_dir,
                                                                  std::string_view listing_url,
                                                                  const payload& p);

}  // namespace bugdrop::forward
