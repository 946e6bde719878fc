// The public base URL of the API, from which listing URLs are built.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::start {

// The host the default prefix names: the listener is reached on this machine,
// whatever host the listen address gives. "localhost" rather than 127.0.0.1 so that
// an IPv6-only listener ("[::1]:9110") is reached too.
inline constexpr std::string_view kLoopbackHost = "localhost";

// Yields the API prefix, never ending in "/": api_prefix without its trailing
// slashes when set; otherwise "http://localhost:PORT/api" with the port of
// bind_addr as written. Fails with the host:port splitter's error when bind_addr
// has no port or too many colons (only when api_prefix is empty).
[[nodiscard]] Result<std::string> apiPrefix(std::string_view api_prefix,
                                            std::string_view bind_addr);

}  // namespace bugdrop::start
