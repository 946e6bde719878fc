#include "forward/forward.h"

namespace bugdrop::forward {

destinations destinationsFrom(const config& cfg, const github::client* gh, const gitlab::client* gl,
                              const slack::slackClient* slack,
                              const httpclient::httpClient* webhooks) {
  return {
      .github = {.client = gh, .projects = cfg.GithubProjectMappings},
      .gitlab = {.client = gl,
                 .projects = cfg.GitlabProjectMappings,
                 .labels = cfg.GitlabProjectLabels,
                 .confidential = cfg.GitlabIssueConfidential},
      .slack = {.client = slack},
      .email = {.to = cfg.EmailAddresses,
                .from = cfg.EmailFrom,
                .server = cfg.SMTPServer,
                .username = cfg.SMTPUsername,
                .password = cfg.SMTPPassword},
      .webhooks = {.client = webhooks, .urls = cfg.GenericWebhookURLs},
  };
}

namespace {

std::unexpected<stepError> failedStep(std::string_view step, Error e) {
  return std::unexpected(stepError{std::move(e), std::string(step)});
}

}  // namespace

std::expected<std::string, stepError> forwardReport(const destinations& d, std::stop_token ctx,
                                                    const std::string& report_dir,
                                                    std::string_view listing_url,
                                                    const payload& p) {
  std::string report_url;
  auto github_url = submitGithubIssue(ctx, d.github, listing_url, p);
  if (!github_url) return failedStep("github", github_url.error());
  if (*github_url) report_url = std::move(**github_url);
  // GitLab runs second, so its issue, when both trackers made one, is the answer's.
  auto gitlab_url = submitGitlabIssue(d.gitlab, listing_url, p);
  if (!gitlab_url) return failedStep("gitlab", gitlab_url.error());
  if (*gitlab_url) report_url = std::move(**gitlab_url);
  if (auto st = submitSlackNotification(d.slack, listing_url, p); !st) {
    return failedStep("slack", st.error());
  }
  if (auto st = sendEmail(d.email, report_dir, p); !st) return failedStep("email", st.error());
  if (auto st = submitGenericWebhook(d.webhooks, listing_url, report_url, p); !st) {
    return failedStep("webhooks", st.error());
  }
  return report_url;
}

}  // namespace bugdrop::forward
