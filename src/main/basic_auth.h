// The basic-authentication gate in front of the listing, and the two pieces it is made
// of: the Authorization header parser and the constant-time comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace bugdrop::start {

// Yields a handler that passes a request on to h only when it carries exactly these
// credentials; otherwise answers 401 with a challenge for realm. Logs nothing.
http::handler basicAuth(http::handler h, std::string user, std::string pass, std::string realm);

struct basicCredentials {
  std::string user;
  std::string pass;
};

// Parses an Authorization header value of the form "Basic " + base64("user:pass")
// (the scheme word in any ASCII case, standard alphabet with padding). Yields none
// for another scheme, bad base64 or a decoded text without ':'; the user name ends at
// the first ':'.
std::optional<basicCredentials> parseBasicAuth(std::string_view header_value);

}  // namespace bugdrop::start
