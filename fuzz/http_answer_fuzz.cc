// What destinations answer, on arbitrary bytes: the input is a whole HTTP answer as a
// peer on loopback sends it to the GitHub client (read by the HTTP client with its
// caps), then the same bytes taken as status line, header lines and body are the
// answer the GitLab client gets for each attempt (rate-limit headers, retries, error
// bodies). Either way the step ends with an issue or an error, retries end, and the
// error never carries the token unless the peer sent it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loopback_peer.h"
#include "platform/github/github_client.h"
#include "platform/gitlab/gitlab_client.h"
#include "platform/httpclient/http_client.h"
#include "platform/httpclient/json_answer.h"

using namespace bugdrop;

namespace {

constexpr std::string_view kToken = "tok-Hq27Lw9d";

// The input as a response: "STATUS reason" on the first line, then "Name: value"
// lines up to an empty line, then the body.
httpclient::clientResponse asResponse(std::string_view in) {
  httpclient::clientResponse r;
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  int status = 0;
  std::size_t i = 0;
  for (; i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
  }
  r.status = status;
  r.status_text = std::string(line);
  while (!in.empty()) {
    nl = in.find('\n');
    line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    r.headers.push_back(
        {std::string(line.substr(0, colon)),
         colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1))});
  }
  r.body = std::string(in);
  return r;
}

// A peer may echo anything back, the token included, if it sent it itself.
void checkError(const Error& e, std::string_view answer) {
  if (e.text.empty() ||
      (e.text.find(kToken) != std::string::npos && answer.find(kToken) == std::string_view::npos)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::scriptedPeer peer;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  github::client gh{std::string(kToken), "http://127.0.0.1:" + std::to_string(peer.port()) + "/"};
  github::issueRequest ask{"title", "body", {"bug"}};
  // Twice: the second request meets whatever rate-limit state the first answer left.
  for (int i = 0; i < 2; ++i) {
    Result<github::issue> got;
    peer.exchange(in, [&] { got = gh.createIssue(std::stop_token{}, "o", "r", ask); });
    if (!got) checkError(got.error(), in);
  }

  httpclient::clientResponse answer = asResponse(in);
  int attempts = 0;
  gitlab::environment env;
  env.send = [&](const httpclient::clientRequest&) -> Result<httpclient::clientResponse> {
    if (++attempts > 64) std::abort();  // retries must end
    return answer;
  };
  env.wall_now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  };
  auto steady = std::chrono::steady_clock::time_point{};
  env.steady_now = [&] { return steady; };
  env.sleep = [&](std::chrono::nanoseconds d) { steady += d; };
  env.random = [] { return 0.5; };
  auto gl = gitlab::client::create(std::string(kToken), "http://gitlab.invalid", env);
  if (!gl) std::abort();
  auto issue = (*gl)->createIssue(7, gitlab::createIssueOptions{});
  if (!issue) checkError(issue.error(), in);

  (void)httpclient::errorMessage(answer.body);
  auto members = httpclient::readStringMembers(answer.body, {"html_url", "message"}, "the answer");
  if (members && members->size() != 2) std::abort();
  return 0;
}
