// Which proxy, if any, an outbound request goes through, chosen from the process
// environment: HTTPS_PROXY for https addresses, HTTP_PROXY for http ones, NO_PROXY for
// the exceptions, upper-case names before lower-case ones, and HTTP_PROXY ignored
// when REQUEST_METHOD says we run as a CGI program. Requests to localhost and to loopback addresses
// always go direct, so a proxy set for the outside world never reroutes a service on this host.
#pragma once

#include <string>

#include "platform/url/url.h"

namespace bugdrop::httpclient {

struct proxyEnvironment {
  std::string http_proxy{};   // HTTP_PROXY or http_proxy
  std::string https_proxy{};  // HTTPS_PROXY or https_proxy
  std::string no_proxy{};     // NO_PROXY or no_proxy
  bool cgi = false;           // REQUEST_METHOD set: HTTP_PROXY may come from a request header

  static proxyEnvironment fromProcess();
};

// Yields the proxy for a request to target as libcurl takes it ("http://host:port",
// "socks5h://host:port", credentials kept), or "" for a direct connection.
std::string proxyFor(const proxyEnvironment& env, const url::url& target);

}  // namespace bugdrop::httpclient
