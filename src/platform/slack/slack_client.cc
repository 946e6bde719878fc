#include "platform/slack/slack_client.h"

#include "platform/core/strings.h"
#include "platform/httpclient/http_client.h"
#include "platform/json/json_writer.h"
#include "platform/url/url.h"

namespace bugdrop::slack {
namespace {

// Error texts of the URL parser and the HTTP client open with a phrase and the
// address in double quotes (`invalid URL "URL": ...`, `POST "URL": ...`). Yields text with
// that quoted address replaced by shown, quoted the same way; text unchanged when it
// does not open like that.
std::string replaceQuotedAddress(const std::string& text, std::string_view opening,
                                 std::string_view shown) {
  if (!text.starts_with(opening)) return text;
  std::size_t i = opening.size();
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size()) return text;
  return std::string(opening.substr(0, opening.size() - 1)) + backslashQuoted(shown) +
         text.substr(i + 1);
}

// Removes every occurrence of secret from text, for a reason text that might quote
// the address in some other way.
void scrub(std::string& text, std::string_view secret) {
  if (secret.size() <= 1) return;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos)) {
    text.erase(pos, secret.size());
  }
}

}  // namespace

struct slackClient::state {
  std::string web_hook;
  std::string name;
  std::string face;
  httpclient::httpClient http{httpclient::clientOptions{std::chrono::minutes(5), ""}};
};

slackClient::slackClient(std::string web_hook, std::string user_name, std::string icon_emoji)
    : state_(std::make_unique<state>()) {
  state_->web_hook = std::move(web_hook);
  state_->name = std::move(user_name);
  state_->face = std::move(icon_emoji);
}

slackClient::~slackClient() = default;

Status slackClient::Notify(const std::string& text) const {
  const std::string& address = state_->web_hook;
  std::string reduced = reducedAddress(address);
  std::string_view secret = afterHost(address);
  auto parsed = url::parse(address);
  if (!parsed) {
    std::string reason = replaceQuotedAddress(parsed.error().text, "invalid URL \"", reduced);
    scrub(reason, secret);
    return fail("Can't connect to host " + reduced + ": " + reason);
  }

  httpclient::clientRequest request;
  request.method = "POST";
  request.url = address;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = messageBody(text, state_->name, state_->face);
  // Any answer counts as delivered, so nothing past its head is waited for: a body
  // that breaks off or trickles in can neither fail the report nor hold it up.
  request.headers_only = true;
  auto response = state_->http.send(request);
  if (!response) {
    std::string err = replaceQuotedAddress(response.error().text, "POST \"", reduced);
    scrub(err, secret);
    return fail(std::move(err));
  }
  return {};
}

std::unique_ptr<slackClient> newSlackClient(std::string web_hook) {
  return std::make_unique<slackClient>(std::move(web_hook), "Notifier", "robot_face");
}

std::string messageBody(std::string_view text, std::string_view name, std::string_view face) {
  std::string body = "{\"text\":";
  json::appendString(body, text);
  body += ", \"username\": ";
  json::appendString(body, name);
  body += ", \"icon_emoji\": ";
  json::appendString(body, ":" + std::string(face) + ":");
  body += "}";
  return body;
}

std::string_view afterHost(std::string_view address) {
  std::size_t start = address.find("://");
  std::size_t end = address.find_first_of("/?#", start == std::string_view::npos ? 0 : start + 3);
  return end == std::string_view::npos ? std::string_view{} : address.substr(end);
}

std::string reducedAddress(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, start);
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return std::string(scheme) + "://" + std::string(authority);
}

}  // namespace bugdrop::slack
