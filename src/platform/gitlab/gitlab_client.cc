#include "platform/gitlab/gitlab_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "platform/httpclient/json_answer.h"
#include "platform/json/json_writer.h"
#include "platform/url/url.h"

namespace bugdrop::gitlab {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxAttempts = 6;
constexpr auto kAttemptTimeout = std::chrono::minutes(5);

bool retryable(int status) { return status == 429 || status >= 500; }

bool success(int status) {
  return status == 200 || status == 201 || status == 202 || status == 204 || status == 304;
}

// A token bucket: `rate` tokens a second, at most `burst` stored, starting full; a
// caller that finds the bucket empty takes a token on credit and waits until it would
// have been there.
struct limiter {
  double rate = 0;  // 0: not paced
  double burst = 0;
  double tokens = 0;
  std::chrono::steady_clock::time_point last{};

  // Reserves one token at now and yields how long to wait before using it.
  std::chrono::nanoseconds reserve(std::chrono::steady_clock::time_point now) {
    if (rate <= 0) return 0ns;
    std::chrono::duration<double> elapsed = now - last;
    if (elapsed.count() > 0) {
      tokens = std::min(burst, tokens + elapsed.count() * rate);
      last = now;
    }
    tokens -= 1;
    if (tokens >= 0) return 0ns;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(-tokens / rate));
  }
};

environment realEnvironment() {
  auto http = std::make_shared<httpclient::httpClient>(
      httpclient::clientOptions{.timeout = kAttemptTimeout});
  auto rng = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
  rng->second.seed(std::random_device{}());
  return environment{
      .send = [http](const httpclient::clientRequest& r) { return http->send(r); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .steady_now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .random =
          [rng] {
            std::lock_guard lock(rng->first);
            return std::uniform_real_distribution<double>(0, 1)(rng->second);
          },
  };
}

}  // namespace

struct client::state {
  std::string token;
  url::url base;
  environment env;

  std::once_flag limiter_once;
  std::mutex limiter_mutex;
  limiter pace;

  // Fetches the API base once, without the token, for the server's announced limit
  // (requests a minute) and sets the pacing from it: two thirds of it as the rate and
  // one third as the burst. A burst below one request would refuse every request, so
  // it is raised to one. Any failure here leaves requests unpaced.
  void configureLimiter() {
    auto answer = env.send({.method = "GET", .url = base.String()});
    if (!answer) return;
    std::string text = answer->header("RateLimit-Limit");
    double per_minute = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), per_minute);
    if (ec != std::errc() || end != text.data() + text.size() || !(per_minute > 0) ||
        !std::isfinite(per_minute)) {
      return;
    }
    double per_second = per_minute / 60;
    std::lock_guard lock(limiter_mutex);
    pace.rate = per_second * 0.66;
    pace.burst = std::max(1.0, std::floor(per_second * 0.33));
    pace.tokens = pace.burst;
    pace.last = env.steady_now();
  }

  // The wait before retry n (from 0) after answer: a 429 waits until its
  // RateLimit-Reset (at least 100 ms) plus up to 300 ms; others (n+1) x 700-900 ms.
  std::chrono::nanoseconds backoff(int n, const httpclient::clientResponse& answer) const {
    constexpr auto kShortestResetWait = 100ms;
    constexpr double kResetJitterNs = 300e6;
    constexpr auto kRetryWait = 700ms;
    constexpr double kRetryJitterNs = 200e6;
    if (answer.status == 429) {
      std::chrono::nanoseconds wait = kShortestResetWait;
      std::string reset = answer.header("RateLimit-Reset");
      int64_t seconds = 0;
      auto [end, ec] = std::from_chars(reset.data(), reset.data() + reset.size(), seconds);
      if (ec == std::errc() && end == reset.data() + reset.size() && seconds > 0) {
        auto until =
            std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) - env.wall_now();
        if (until > wait) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until);
      }
      return wait + std::chrono::nanoseconds(static_cast<int64_t>(env.random() * kResetJitterNs));
    }
    auto jitter = std::chrono::nanoseconds(kRetryWait) +
                  std::chrono::nanoseconds(static_cast<int64_t>(env.random() * kRetryJitterNs));
    return jitter * (n + 1);
  }
};

client::client(std::unique_ptr<state> s) : state_(std::move(s)) {}
client::~client() = default;

Result<std::unique_ptr<client>> client::create(std::string token, std::string_view gitlab_url) {
  return create(std::move(token), gitlab_url, realEnvironment());
}

Result<std::unique_ptr<client>> client::create(std::string token, std::string_view gitlab_url,
                                               environment env) {
  std::string text(gitlab_url);
  if (!text.ends_with('/')) text += '/';
  auto base = url::parse(text);
  if (!base) return fail(base.error());
  if (!base->path.ends_with("api/v4/")) {
    base->path += "api/v4/";
    if (!base->raw_path.empty()) base->raw_path += "api/v4/";
  }
  auto s = std::make_unique<state>();
  s->token = std::move(token);
  s->base = std::move(*base);
  s->env = std::move(env);
  return std::unique_ptr<client>(new client(std::move(s)));
}

std::string client::baseURL() const { return state_->base.String(); }

Result<issue> client::createIssue(int64_t project_id, const createIssueOptions& options) const {
  state& s = *state_;
  std::call_once(s.limiter_once, [&] { s.configureLimiter(); });

  url::url target = s.base;
  const std::string rel = "projects/" + std::to_string(project_id) + "/issues";
  target.path += rel;
  if (!target.raw_path.empty()) target.raw_path += rel;
  const std::string address = target.String();

  std::string body = "{\"title\":";
  json::appendString(body, options.title);
  body += ",\"description\":";
  json::appendString(body, options.description);
  body += options.confidential ? ",\"confidential\":true" : ",\"confidential\":false";
  if (!options.labels.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < options.labels.size(); ++i) {
      if (i) joined += ',';
      joined += options.labels[i];
    }
    body += ",\"labels\":";
    json::appendString(body, joined);
  }
  body += "}\n";

  std::chrono::nanoseconds wait;
  {
    std::lock_guard lock(s.limiter_mutex);
    wait = s.pace.reserve(s.env.steady_now());
  }
  if (wait > 0ns) s.env.sleep(wait);

  const httpclient::clientRequest request{.method = "POST",
                                          .url = address,
                                          .headers = {{"PRIVATE-TOKEN", s.token},
                                                      {"Accept", "application/json"},
                                                      {"Content-Type", "application/json"}},
                                          .body = std::move(body)};
  Result<httpclient::clientResponse> answer;
  for (int attempt = 0;; ++attempt) {
    answer = s.env.send(request);
    // A failure to connect or a lost answer is not retried: only the server's own
    // "try again" statuses are.
    if (!answer || !retryable(answer->status) || attempt + 1 >= kMaxAttempts) break;
    s.env.sleep(s.backoff(attempt, *answer));
  }
  if (!answer) return fail(answer.error());

  if (!success(answer->status)) {
    // The address as far as it names the resource: scheme, host and path.
    std::string shown = target.scheme + "://" + target.host + target.path;
    std::string message = httpclient::errorMessage(answer->body);
    return fail("POST " + shown + ": " + std::to_string(answer->status) +
                (message.empty() ? "" : " " + message));
  }
  auto members =
      httpclient::readStringMembers(std::move(answer->body), {"web_url"}, "GitLab's answer");
  if (!members) return fail(members.error());
  return issue{std::move((*members)[0])};
}

}  // namespace bugdrop::gitlab
