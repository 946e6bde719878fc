// "host:port" addresses as the listen address, the SMTP server and the API prefix
// write them: a host (empty, a name, an IPv4 address or a bracketed IPv6 literal) and
// a port after the last colon.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::url {

struct hostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written, not checked
};

// Splits address into host and port; fails with texts like "address 9110: missing
// port in address" (the "address X: " part left out for an empty address).
[[nodiscard]] Result<hostPort> splitHostPort(std::string_view address);

// host and port joined as an address: an IPv6 literal (a host holding ':') in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace bugdrop::url
