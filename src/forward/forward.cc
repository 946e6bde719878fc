/*
 * Turns the configuration into one settings bundle per destination and runs the forwarding steps
 * over them, carrying a single report URL from step to step. The tracker, Slack and e-mail steps
 * go through counted(), which times them; the webhook step is called directly, since its target
 * carries its own metrics pointer. The first error ends the run and takes along the URL gathered
 * so far.
 */
#include "forward/forward.h"

#include <chrono>

namespace bugdrop::forward {
namespace {

// Runs one step and, when metrics are kept, counts it as a send with its duration.
// A tracker step that made no issue (no project for the app) sent nothing.
template <class Step>
auto counted(stats::serviceMetrics* m, stats::destination d, bool configured, Step&& step) {
  // An unconfigured step still runs and returns its own empty success; it is just not counted.
  if (m == nullptr || !configured) return step();
  auto started = std::chrono::steady_clock::now();
  auto result = step();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  bool sent = true;
  if constexpr (std::is_same_v<decltype(result), Result<issueURL>>) {
    // A failed attempt counts as a send, while a success holding nullopt does not.
    sent = !result || result->has_value();
  }
  // The flag is the outer has_value(), so it tells success from error, not whether an issue
  // exists.
  if (sent) m->forwarded(d, result.has_value(), took.count());
  return result;
}

}  // namespace

destinations destinationsFrom(const config& cfg, const github::client* gh, const gitlab::client* gl,
                              const slack::slackClient* slack,
                              const httpclient::httpClient* webhooks) {
  // The metrics pointers and the webhooks' slots and max_sends keep their defaults here, so a
  // caller who wants counts or a ceiling sets them on the result.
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
      .webhooks = {.client = webhooks,
                   .urls = cfg.GenericWebhookURLs,
                   .secret = cfg.GenericWebhookSecret},
  };
}

namespace {

std::unexpected<stepError> failedStep(std::string_view step, Error e, std::string report_url) {
  return std::unexpected(stepError{std::move(e), std::string(step), std::move(report_url)});
}

}  // namespace

// Only the GitHub step receives ctx; the other steps take no stop token.
std::expected<std::string, stepError> forwardReport(const destinations& d, std::stop_token ctx,
                                                    const std::string& report_dir,
                                                    std::string_view listing_url,
                                                    const payload& p) {
  std::string report_url;
  using stats::destination;
  auto github_url = counted(d.metrics, destination::github, d.github.client != nullptr,
                            [&] { return submitGithubIssue(ctx, d.github, listing_url, p); });
  if (!github_url) return failedStep("github", github_url.error(), "");
  // The first * reaches the optional, the second its string. With nullopt, report_url stays empty.
  if (*github_url) report_url = std::move(**github_url);
  // GitLab runs second, so its issue, when both trackers made one, is the answer's.
  auto gitlab_url = counted(d.metrics, destination::gitlab, d.gitlab.client != nullptr,
                            [&] { return submitGitlabIssue(d.gitlab, listing_url, p); });
  if (!gitlab_url) return failedStep("gitlab", gitlab_url.error(), report_url);
  // Overwrites the GitHub address only if GitLab made an issue; on nullopt the earlier one stays.
  if (*gitlab_url) report_url = std::move(**gitlab_url);
  if (auto st = counted(d.metrics, destination::slack, d.slack.client != nullptr,
                        [&] { return submitSlackNotification(d.slack, listing_url, p); });
      !st) {
    return failedStep("slack", st.error(), report_url);
  }
  // The condition mirrors sendEmail's own early return, so a run without addresses is not counted
  // as a mail.
  if (auto st = counted(d.metrics, destination::email, !d.email.to.empty(),
                        [&] { return sendEmail(d.email, report_dir, p); });
      !st) {
    return failedStep("email", st.error(), report_url);
  }
  // Must come after both trackers, because it passes on the report_url they settled.
  if (auto st = submitGenericWebhook(d.webhooks, listing_url, report_url, p); !st) {
    return failedStep("webhooks", st.error(), report_url);
  }
  return report_url;
}

}  // namespace bugdrop::forward
