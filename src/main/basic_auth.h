// The basic-authentication gate in front of the listing.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace bugdrop::start {

// Yields a handler that passes a request on to h only when it carries exactly these
// credentials; otherwise answers 401 with a challenge for realm.
http::handler basicAuth(http::handler h, std::string user, std::string pass, std::string realm);

}  // namespace bugdrop::start
