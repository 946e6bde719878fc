#include "platform/core/logger.h"
#include "platform/gitlab/gitlab_client.h"
#include "submit/forward.h"
#include "submit/issue_text.h"
#include "submit/submit_server.h"

namespace bugdrop::submit {
namespace {

// labels is the application's configured list; the result is a new list, so the
// configuration stays as it was.
gitlab::createIssueOptions buildGitlabIssueRequest(const payload& p, std::string_view listing_url,
                                                   const std::vector<std::string>& labels,
                                                   bool confidential) {
  issueRequest text = buildGenericIssueRequest(p, listing_url);
  std::vector<std::string> all = labels;
  if (p.Labels) all.insert(all.end(), p.Labels->begin(), p.Labels->end());
  return {.title = std::move(text.title),
          .description = std::move(text.body),
          .confidential = confidential,
          .labels = std::move(all)};
}

}  // namespace

Status submitGitlabIssue(const submitServer& s, std::string_view listing_url,
                         submitResponse& response, const payload& p) {
  if (s.glClient == nullptr) return {};
  const config& cfg = *s.cfg;
  int64_t project_id = 0;
  if (auto it = cfg.GitlabProjectMappings.find(p.AppName); it != cfg.GitlabProjectMappings.end()) {
    project_id = it->second;
  }
  static const std::vector<std::string> kNoLabels;
  const std::vector<std::string>* labels = &kNoLabels;
  if (auto it = cfg.GitlabProjectLabels.find(p.AppName); it != cfg.GitlabProjectLabels.end()) {
    labels = &it->second;
  }
  // Project 0 is asked for too: whatever GitLab answers for it is handled like any
  // other answer.
  auto created = s.glClient->createIssue(
      project_id, buildGitlabIssueRequest(p, listing_url, *labels, cfg.GitlabIssueConfidential));
  if (!created) return fail(created.error());
  log::println("Created issue:", created->WebURL);
  response.ReportURL = std::move(created->WebURL);
  return {};
}

}  // namespace bugdrop::submit
