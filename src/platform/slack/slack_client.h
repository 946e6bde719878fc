// The Slack incoming-webhook notifier: one JSON message per report, posted to the
// configured webhook address. The address's path is a credential, so error texts
// name only its scheme and host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::slack {

class slackClient {
 public:
  slackClient(std::string web_hook, std::string user_name, std::string icon_emoji);
  ~slackClient();

  // Posts text as one message through an HTTP client of its own (5-minute limit per
  // request); any answer status counts as delivered, and the answer's body is not read.
  // Fails with "Can't connect to host SCHEME://HOST: REASON" when the address is no
  // usable URL (nothing is sent), or with the client's error naming the method, the
  // address reduced to scheme and host, and the reason when no answer arrived.
  [[nodiscard]] Status Notify(const std::string& text) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Makes the notifier with the name "Notifier" and the face "robot_face".
std::unique_ptr<slackClient> newSlackClient(std::string web_hook);

// Yields the request body Notify sends: text, name and face (between colons) as the
// JSON members "text", "username" and "icon_emoji", each escaped as JSON requires
// (bytes that are not UTF-8 become U+FFFD).
std::string messageBody(std::string_view text, std::string_view name, std::string_view face);

// Yields the part of url after its host: path, query and fragment, which make the
// address a credential.
std::string_view afterHost(std::string_view url);

// Yields url reduced to "scheme://host[:port]" (user information dropped), "" when it
// has no scheme and host.
std::string reducedAddress(std::string_view url);

}  // namespace bugdrop::slack
