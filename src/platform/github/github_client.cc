/*
 * Sends a create-an-issue request to GitHub and turns the answer into an issue or an error text.
 * Each call first consults the rate-limit figures kept from earlier answers and fails locally
 * while they say the limit is used up; otherwise it posts the JSON body, stores the figures of the
 * new answer and only then judges its status. The figures belong to one client and are shared by
 * its concurrent calls under a mutex.
 */
#include "platform/github/github_client.h"

#include <charconv>
#include <ctime>
#include <mutex>

#include "platform/httpclient/http_client.h"
#include "platform/httpclient/json_answer.h"
#include "platform/json/json_writer.h"
#include "platform/url/redact.h"
#include "platform/url/url.h"

namespace bugdrop::github {
namespace {

constexpr auto kTimeout = std::chrono::minutes(5);

int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text that is empty, out of range or followed by other characters counts as 0. A missing
  // X-RateLimit-Reset thus becomes 1970, which is already past and holds no request back.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// A moment for people to read, in UTC: "2024-03-05 14:23:01 UTC".
std::string formatUTC(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would share one static result between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

struct client::state {
  httpclient::httpClient http;
  std::string api_url;

  // The last rate-limit figures GitHub announced; read and written by concurrent
  // submissions, hence the lock.
  mutable std::mutex mutex;
  // Tells figures that GitHub has announced from the zeros the state starts with.
  mutable bool known = false;
  mutable int64_t limit = 0;
  mutable int64_t remaining = 0;
  mutable int64_t reset = 0;  // seconds since 1970

  explicit state(std::string token)
      : http(httpclient::clientOptions{.timeout = kTimeout, .bearer_token = std::move(token)}) {}
};

client::client(std::string token, std::string api_url)
    : state_(std::make_unique<state>(std::move(token))) {
  // createIssue appends "repos/" directly, so the base has to end in a slash.
  if (!api_url.ends_with('/')) api_url += '/';
  state_->api_url = std::move(api_url);
}

client::~client() = default;

Result<issue> client::createIssue(std::stop_token ctx, std::string_view owner,
                                  std::string_view repo, const issueRequest& request) const {
  std::string raw =
      state_->api_url + "repos/" + std::string(owner) + "/" + std::string(repo) + "/issues";
  // Written back through the parser so that what goes on the wire is escaped the
  // same way whatever the configuration's names contain.
  auto target = url::parse(raw);
  if (!target) return fail(url::redactIn(target.error().text, raw));
  const std::string address = target->String();
  // A password in github_api_url is a credential: error texts show it as "xxxxx".
  const std::string prefix = "POST " + target->redacted() + ": ";

  {
    // The lock covers the check and not the sending, so a slow request does not hold up other
    // submissions; calls already past this point still go out when another's answer reports 0.
    std::lock_guard lock(state_->mutex);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Nothing resets the figures when the time comes: once now reaches reset the condition is
    // false, requests go out again and their answers bring new figures.
    if (state_->known && state_->remaining == 0 && state_->reset > now) {
      return fail(prefix + "not sent: GitHub's rate limit of " + std::to_string(state_->limit) +
                  " requests is used up until " + formatUTC(state_->reset));
    }
  }

  std::string body = "{\"title\":";
  json::appendString(body, request.title);
  body += ",\"body\":";
  json::appendString(body, request.body);
  body += ",\"labels\":";
  json::appendStringArray(body, request.labels);
  body += "}\n";

  auto answer = state_->http.send({.method = "POST",
                                   .url = address,
                                   .headers = {{"Content-Type", "application/json"},
                                               {"Accept", "application/vnd.github.v3+json"}},
                                   .body = std::move(body),
                                   .stop = ctx});
  if (!answer) return fail(answer.error());

  // Stored before the status is looked at, so that a 403 refusing the request for its rate limit
  // also holds back the next one. An answer without this header leaves the earlier figures
  // standing.
  if (std::string remaining = answer->header("X-RateLimit-Remaining"); !remaining.empty()) {
    std::lock_guard lock(state_->mutex);
    state_->known = true;
    state_->remaining = parseInt(remaining);
    state_->limit = parseInt(answer->header("X-RateLimit-Limit"));
    state_->reset = parseInt(answer->header("X-RateLimit-Reset"));
  }

  const int status = answer->status;
  // Has to be tested before the range below, which would let 202 through as a success.
  if (status == 202) {
    return fail(prefix + "202: GitHub queued the request instead of creating the issue");
  }
  if (status < 200 || status > 299) {
    std::string message = httpclient::errorMessage(answer->body);
    return fail(prefix + std::to_string(status) + (message.empty() ? "" : " " + message));
  }
  auto members =
      httpclient::readStringMembers(std::move(answer->body), {"html_url"}, "GitHub's answer");
  if (!members) return fail(members.error());
  return issue{std::move((*members)[0])};
}

}  // namespace bugdrop::github
