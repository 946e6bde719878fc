#include "forward/forward.h"
#include "forward/issue_text.h"
#include "platform/core/logger.h"
#include "platform/gitlab/gitlab_client.h"

namespace bugdrop::forward {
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

Result<issueURL> submitGitlabIssue(const gitlabTarget& t, std::string_view listing_url,
                                   const payload& p) {
  if (t.client == nullptr) return std::nullopt;
  int64_t project_id = 0;
  if (auto it = t.projects.find(p.AppName); it != t.projects.end()) project_id = it->second;
  static const std::vector<std::string> kNoLabels;
  const std::vector<std::string>* labels = &kNoLabels;
  if (auto it = t.labels.find(p.AppName); it != t.labels.end()) {
    labels = &it->second;
  }
  // Project 0 is asked for too: whatever GitLab answers for it is handled like any
  // other answer.
  auto created = t.client->createIssue(
      project_id, buildGitlabIssueRequest(p, listing_url, *labels, t.confidential));
  if (!created) return std::unexpected(created.error());
  log::println("Created issue:", created->WebURL);
  return std::move(created->WebURL);
}

}  // namespace bugdrop::forward
