// The configuration's secrets, which the logger hides in every line.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace bugdrop::start {

// Yields every text of cfg that is a credential, in the forms peers see it and may echo
// it back: the GitHub and GitLab tokens, the SMTP password and its AUTH PLAIN string, the
// listing password, the path of the Slack address, and the passwords (also as HTTP Basic
// credentials) and webhook query values of every configured address.
std::vector<std::string> configuredSecrets(const config& cfg);

}  // namespace bugdrop::start
