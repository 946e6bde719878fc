// Outbound HTTP(S) on libcurl: one request at a time per call, safe to call from many
// threads at once, with an overall time limit from sending until the answer's body has
// been read, TLS verified against the system trust store (SSL_CERT_FILE honoured), and
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY honoured (proxy.h), loopback always direct.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::httpclient {

struct field {
  std::string name;
  std::string value;
};

struct clientRequest {
  std::string method{};  // "GET", "POST", ...
  std::string url{};
  std::vector<field> headers{};
  std::string body{};
  // Ends the request early when stop is requested ("request canceled").
  std::stop_token stop{};
  // Ends the exchange as soon as the final answer's head is in: the body is neither
  // read nor kept, so a peer that sends a large or endless body costs nothing, and
  // the answer counts as complete however slowly its body would have followed.
  bool headers_only = false;
  // The URL as error texts name it; empty: the URL with a password shown as "***".
  std::string shown_url{};
};

struct clientResponse {
  int status = 0;
  // The status line after the protocol, as the peer sent it ("200 OK", "418 I'm a
  // Teapot", "200" when it gave no reason phrase); empty over HTTP/2 and later, whose
  // status lines carry no reason phrase.
  std::string status_text{};
  std::vector<field> headers{};  // in order, names as sent
  std::string body{};

  // Yields the first value of name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

struct clientOptions {
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};  // 0: no limit
  std::string bearer_token{};  // when set, "Authorization: Bearer TOKEN" on every request
  // The most an answer may bring: its head (status lines of interim answers and header
  // lines included) and its body. A peer that sends more fails the request instead of
  // filling memory.
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
};

// The User-Agent every request carries unless it sets its own: "bugdrop/VERSION".
std::string_view userAgent();

// An HTTP client; immutable after construction and shared by every request thread.
class httpClient {
 public:
  explicit httpClient(clientOptions options = {});
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Sends one request and reads the whole answer; any status is a response, and no
  // redirect is followed. Fails only when no answer arrived, with a text naming the
  // method, the URL (password hidden) and the reason, e.g.
  // `POST "http://127.0.0.1:9/x": connect to 127.0.0.1:9: connection refused`,
  // `POST "...": no complete answer within the time limit of 300 s (no answer head
  // yet)`, `POST "...": the URL has no scheme (http or https)`; a URL that does not
  // parse fails with the parser's text (`invalid URL "...": ...`). Only http and https.
  // An answer over a limit of clientOptions fails with `POST "...": answer from
  // SCHEME://HOST has more than N bytes of header` (or "of body").
  [[nodiscard]] Result<clientResponse> send(const clientRequest& request) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::httpclient
