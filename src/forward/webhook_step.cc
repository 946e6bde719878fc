// The generic webhook step: one background POST of the same JSON body per configured
// URL, which nothing waits for.
//
// "Does not parse as a URL" means url::parse refuses it: a
// malformed percent escape ("http://x/%zz"), a control character anywhere, a blank in
// the host, a bad port, a first path segment with a colon ("127.0.0.1:80/x"). A URL that
// parses but has no scheme ("example.com/hook") or another scheme is sent all the same
// and fails in the background with the client's "has no scheme" or "unsupported URL
// scheme" error.

#include <chrono>

#include "forward/forward.h"
#include "forward/webhook_payload.h"
#include "platform/core/background.h"
#include "platform/core/logger.h"
#include "platform/crypto/hmac.h"
#include "platform/http/http.h"
#include "platform/httpclient/http_client.h"
#include "platform/url/redact.h"
#include "platform/url/url.h"

namespace bugdrop::forward {

namespace {

// Runs in its own detached thread and owns its request. The client's time limit
// (5 minutes) bounds how long a hanging webhook keeps the thread; any status is
// accepted and nothing is retried.
// background::startDetached counts it as background work until it ends, so that a
// shutdown lets it finish within its grace.
void sendGenericWebhook(const httpclient::httpClient& client,
                        const httpclient::clientRequest& request, stats::serviceMetrics* metrics) {
  auto started = std::chrono::steady_clock::now();
  Result<httpclient::clientResponse> response = client.send(request);
  if (metrics != nullptr) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics->forwarded(stats::destination::webhook, response && response->status / 100 == 2,
                       took.count());
    metrics->webhooksInFlight().add(-1);
  }
  if (!response) {
    log::println("Unable to submit notification", response.error());
    return;
  }
  // The peer's own reason phrase, as receivers' operators see it in their logs;
  // HTTP/2 has none on the wire, so the standard one stands in.
  std::string status = response->status_text;
  if (status.empty()) {
    status =
        std::to_string(response->status) + " " + std::string(http::statusText(response->status));
  }
  log::println("Got response", status);
}

}  // namespace

Status submitGenericWebhook(const webhookTarget& t, std::string_view listing_url,
                            std::string_view report_url, const payload& p) {
  if (t.client == nullptr) return {};
  const genericWebhookPayload record{p, std::string(report_url), std::string(listing_url)};
  // Encoded once before any task starts: every URL gets the same bytes, and no task
  // refers to the report record, which the submission drops after its answer.
  const std::string body = encodeGenericWebhookPayload(record);
  // With a secret, a receiver can check that a body is ours and recent: the signature
  // covers "<timestamp>.<body>", so an old body cannot be replayed with a new time.
  std::vector<httpclient::field> headers = {{"Content-Type", "application/json"}};
  if (!t.secret.empty()) {
    std::string timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    std::string signature = crypto::hmacSHA256Hex(t.secret, timestamp + "." + body);
    headers.push_back({"X-Bugdrop-Timestamp", timestamp});
    headers.push_back({"X-Bugdrop-Signature", "sha256=" + signature});
  }

  for (const std::string& target : t.urls) {
    // A password in the URL's user part and the values of its query are credentials:
    // every text about the URL shows them as "xxxxx", also when it does not parse.
    const std::string shown = url::redactText(target, true);
    Result<url::url> parsed = url::parse(target);
    if (!parsed) {
      if (t.metrics != nullptr) t.metrics->forwarded(stats::destination::webhook, false, 0);
      Error e{url::redactIn(parsed.error().text, target, true), {}};
      log::println("Unable to submit to URL ", shown, " ", e);
      return fail(std::move(e));
    }
    // A default stop_token: the send is not tied to the submission's connection and
    // outlives it.
    // The answer's body is never looked at, so it is not read either: the exchange
    // ends with the answer's head.
    httpclient::clientRequest request{.method = "POST",
                                      .url = target,
                                      .headers = headers,
                                      .body = body,
                                      .stop = std::stop_token{},
                                      .headers_only = true,
                                      .shown_url = shown};
    log::println("Making generic webhook request to URL ", shown);
    // At the ceiling the submission waits for a send to end rather than start one
    // more thread: a slow receiver then slows intake down instead of piling up sends.
    if (t.slots != nullptr) {
      t.slots->acquire([&] {
        log::println("Waiting for one of", static_cast<int64_t>(t.max_sends),
                     "background sends to end (max_background_sends) before sending to URL", shown);
      });
    }
    if (t.metrics != nullptr) t.metrics->webhooksInFlight().add(1);
    background::slots* slots = t.slots;
    Status started = background::startDetached(
        [&client = *t.client, request = std::move(request), metrics = t.metrics, slots] {
          sendGenericWebhook(client, request, metrics);
          if (slots != nullptr) slots->release();
        });
    if (!started) {
      // No thread to be had: this URL goes without, like a failed send.
      if (slots != nullptr) slots->release();
      if (t.metrics != nullptr) {
        t.metrics->webhooksInFlight().add(-1);
        t.metrics->forwarded(stats::destination::webhook, false, 0);
      }
      log::println("Unable to submit notification", started.error());
    }
  }
  return {};
}

}  // namespace bugdrop::forward
