#include "platform/httpclient/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/strings.h"

namespace bugdrop::httpclient {
namespace {

using address = std::array<unsigned char, 16>;  // IPv4 in its IPv6-mapped form

std::string getEnvAny(const char* upper, const char* lower_name) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower_name); v && *v) return v;
  return {};
}

// An IPv4 or IPv6 literal (an IPv6 zone is ignored); IPv4 sets the last four bytes of
// ::ffff:0:0/96, so both families compare in one form.
std::optional<address> parseIP(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));
  address a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool isV4(const address& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kMapped, 12) == 0;
}

bool isLoopback(const address& a) {
  if (isV4(a)) return a[12] == 127;
  static constexpr address kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kV6Loopback;
}

bool samePrefix(const address& a, const address& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[static_cast<std::size_t>(i)] & mask) != (b[static_cast<std::size_t>(i)] & mask))
      return false;
  }
  return true;
}

// "10.0.0.0/8", "fd00::/8": the network and its prefix length counted in the mapped form.
std::optional<std::pair<address, int>> parseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  if (!ip || digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int bits = std::atoi(std::string(digits).c_str());
  int max = isV4(*ip) && s.find(':') == std::string_view::npos ? 32 : 128;
  if (bits > max) return std::nullopt;
  return std::pair{*ip, max == 32 ? bits + 96 : bits};
}

// A proxy setting: a value that does not parse as an http, https or socks5 URL is
// tried once more with "http://" in front ("127.0.0.1:3128").
std::string parseProxy(const std::string& value) {
  if (value.empty()) return {};
  auto u = url::parse(value);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    u = url::parse("http://" + value);
    if (!u) return {};
  }
  if (u->host.empty()) return {};
  url::url proxy;
  proxy.scheme = u->scheme;
  proxy.has_user = u->has_user;
  proxy.user = u->user;
  proxy.host = u->host;
  std::string text = proxy.String();
  // A SOCKS5 proxy resolves the host name itself (a proxy for the outside world
  // often is the only one that can); libcurl does that for socks5h.
  if (proxy.scheme == "socks5") text.insert(6, "h");
  return text;
}

// NO_PROXY: "*", or entries separated by commas, each an IP literal or CIDR range, or
// a domain that also covers its subdomains (".x" and "*.x" only the subdomains), any
// of them with ":port" to apply to that port only.
bool exempt(const std::string& no_proxy, const std::string& host, const std::string& port,
            const std::optional<address>& ip) {
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = toLowerAscii(trimBlanks(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = parseCIDR(entry)) {
      if (ip && samePrefix(*ip, cidr->first, cidr->second)) return true;
      continue;
    }
    std::string entry_host = entry, entry_port;
    if (entry.starts_with('[')) {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      entry_host = entry.substr(1, close - 1);
      if (entry.size() > close + 1) {
        if (entry[close + 1] != ':') continue;
        entry_port = entry.substr(close + 2);
      }
    } else if (auto colon = entry.find(':'); colon != std::string::npos) {
      if (entry.find(':', colon + 1) == std::string::npos) {
        entry_host = entry.substr(0, colon);
        entry_port = entry.substr(colon + 1);
      }  // several colons: a bare IPv6 literal
    }
    if (entry_host.empty()) continue;
    bool port_ok = entry_port.empty() || entry_port == port;
    if (auto entry_ip = parseIP(entry_host)) {
      if (ip && *ip == *entry_ip && port_ok) return true;
      continue;
    }
    if (ip) continue;
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    bool match_host = !entry_host.starts_with('.');
    if (match_host) entry_host.insert(0, ".");
    bool match = host.ends_with(entry_host) || (match_host && host == entry_host.substr(1));
    if (match && port_ok) return true;
  }
  return false;
}

}  // namespace

proxyEnvironment proxyEnvironment::fromProcess() {
  const char* method = std::getenv("REQUEST_METHOD");
  return {.http_proxy = getEnvAny("HTTP_PROXY", "http_proxy"),
          .https_proxy = getEnvAny("HTTPS_PROXY", "https_proxy"),
          .no_proxy = getEnvAny("NO_PROXY", "no_proxy"),
          .cgi = method != nullptr && *method != '\0'};
}

std::string proxyFor(const proxyEnvironment& env, const url::url& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = parseProxy(env.https_proxy);
  } else if (target.scheme == "http" && !env.cgi) {
    // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" header; never trust it.
    proxy = parseProxy(env.http_proxy);
  }
  if (proxy.empty()) return {};

  const std::string host = toLowerAscii(target.hostname());
  std::string port = target.port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (host == "localhost") return {};
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return {};
  if (exempt(env.no_proxy, host, port, ip)) return {};
  return proxy;
}

}  // namespace bugdrop::httpclient
