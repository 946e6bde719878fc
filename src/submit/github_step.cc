/*
 * Turns a report into a GitHub issue. The app name selects a repository path from the
 * configuration, which is split into owner and repository and sent to the client with the generic
 * title and body and the report's labels. A null client, an unmapped app or a path without a slash
 * ends the step successfully; only a failed createIssue yields an error.
 */
#include "platform/core/logger.h"
#include "platform/github/github_client.h"
#include "submit/forward.h"
#include "submit/issue_text.h"
#include "submit/submit_server.h"

namespace bugdrop::submit {
namespace {

github::issueRequest buildGithubIssueRequest(const payload& p, std::string_view listing_url) {
  issueRequest text = buildGenericIssueRequest(p, listing_url);
  // Labels come from the report alone; an absent list becomes an empty one.
  return {.title = std::move(text.title),
          .body = std::move(text.body),
          .labels = p.Labels.value_or(std::vector<std::string>{})};
}

}  // namespace

Status submitGithubIssue(std::stop_token ctx, const submitServer& s, std::string_view listing_url,
                         submitResponse& response, const payload& p) {
  if (s.ghClient == nullptr) return {};
  const auto& mappings = s.cfg->GithubProjectMappings;
  auto it = mappings.find(p.AppName);
  // An app mapped to an empty path is treated like one with no mapping.
  if (it == mappings.end() || it->second.empty()) {
    log::println("Not creating GH issue for unknown app", p.AppName);
    return {};
  }
  const std::string& repo_path = it->second;
  // For "acme/tools" slash is 4, so the owner is "acme" and the repository "tools".
  auto slash = repo_path.find('/');
  if (slash == std::string::npos) {
    log::println("Can't create GH issue for invalid repo", repo_path);
    return {};
  }
  // Only the first "/" separates: the rest, further slashes included, is the repository.
  auto created = s.ghClient->createIssue(ctx, std::string_view(repo_path).substr(0, slash),
                                         std::string_view(repo_path).substr(slash + 1),
                                         buildGithubIssueRequest(p, listing_url));
  if (!created) return fail(created.error());
  // Logged first, because the move below may leave HTMLURL empty.
  log::println("Created issue:", created->HTMLURL);
  response.ReportURL = std::move(created->HTMLURL);
  return {};
}

}  // namespace bugdrop::submit
