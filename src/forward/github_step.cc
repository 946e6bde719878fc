/*
 * Files a report as a GitHub issue, in the repository that the target's map gives for the app
 * name. An app without a usable mapping is logged and yields nullopt, which lets the forwarding
 * run go on; only an error from the client fails the step.
 */
#include "forward/forward.h"
#include "forward/issue_text.h"
#include "platform/core/logger.h"
#include "platform/github/github_client.h"

namespace bugdrop::forward {
namespace {

// A missing label list becomes an empty one, so the request holds a list either way.
github::issueRequest buildGithubIssueRequest(const payload& p, std::string_view listing_url) {
  issueRequest text = buildGenericIssueRequest(p, listing_url);
  return {.title = std::move(text.title),
          .body = std::move(text.body),
          .labels = p.Labels.value_or(std::vector<std::string>{})};
}

}  // namespace

Result<issueURL> submitGithubIssue(std::stop_token ctx, const githubTarget& t,
                                   std::string_view listing_url, const payload& p) {
  if (t.client == nullptr) return std::nullopt;
  auto it = t.projects.find(p.AppName);
  // An entry mapped to "" is handled like a missing one.
  if (it == t.projects.end() || it->second.empty()) {
    log::println("Not creating GH issue for unknown app", p.AppName);
    return std::nullopt;
  }
  const std::string& repo_path = it->second;
  // For "octo/repo/more" slash is 4, giving the owner "octo" and the repository "repo/more".
  auto slash = repo_path.find('/');
  if (slash == std::string::npos) {
    log::println("Can't create GH issue for invalid repo", repo_path);
    return std::nullopt;
  }
  // Only the first "/" separates: the rest, further slashes included, is the repository.
  auto created = t.client->createIssue(ctx, std::string_view(repo_path).substr(0, slash),
                                       std::string_view(repo_path).substr(slash + 1),
                                       buildGithubIssueRequest(p, listing_url));
  if (!created) return std::unexpected(created.error());
  log::println("Created issue:", created->HTMLURL);
  return std::move(created->HTMLURL);
}

}  // namespace bugdrop::forward
