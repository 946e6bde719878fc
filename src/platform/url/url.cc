#include "platform/url/url.h"

#include <cstdint>

#include "platform/core/strings.h"
#include "platform/url/escape.h"

namespace bugdrop::url {
namespace {

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return fail("invalid port " + backslashQuoted(colon_port) + " after host");
    }
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), escapeMode::host);
      if (!h1) return fail(h1.error());
      auto h2 = unescape(host.substr(zone, close - zone), escapeMode::zone);
      if (!h2) return fail(h2.error());
      auto h3 = unescape(host.substr(close), escapeMode::host);
      if (!h3) return fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return fail("invalid port " + backslashQuoted(colon_port) + " after host");
    }
  }
  return unescape(host, escapeMode::host);
}

Status parseAuthority(std::string_view authority, url& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return fail("invalid character in the user name or password");
  u.has_user = true;
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), escapeMode::user_password);
  if (!name) return fail(name.error());
  u.user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), escapeMode::user_password);
    if (!pass) return fail(pass.error());
    u.user.password = std::move(*pass);
    u.user.password_set = true;
  }
  return {};
}

// Splits off a leading scheme; a text that merely does not start with one (a
// relative reference) yields an empty scheme and the whole text.
Result<std::string_view> getScheme(std::string_view raw, std::string_view& rest) {
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing scheme before \":\"");
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    return std::string_view{};
  }
  return std::string_view{};
}

Status setPath(url& u, std::string_view p) {
  auto path = unescape(p, escapeMode::path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  if (escape(u.path, escapeMode::path) != p) u.raw_path = std::string(p);
  return {};
}

Status parseWithoutFragment(std::string_view raw, url& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  auto scheme = getScheme(raw, rest);
  if (!scheme) return fail(scheme.error());
  u.scheme.assign(*scheme);
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto question = rest.find('?');
  if (question == rest.size() - 1 && question != std::string_view::npos) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    u.raw_query.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme (RFC 3986 3) is opaque: "mailto:x@y".
      u.opaque.assign(rest);
      return {};
    }
    // RFC 3986 4.2: the first segment of a relative-path reference cannot hold a
    // colon, or "cache_object:foo/bar" would be read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment cannot contain a colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return st;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  return setPath(u, rest);
}

std::string userString(const userinfo& ui) {
  std::string s = escape(ui.username, escapeMode::user_password);
  if (ui.password_set) s += ":" + escape(ui.password, escapeMode::user_password);
  return s;
}

std::string build(const url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      if (!(u.omit_host && u.host.empty() && !u.has_user)) {
        if (!u.host.empty() || !u.path.empty() || u.has_user) out += "//";
        if (u.has_user) {
          if (redact && u.user.password_set) {
            out += escape(u.user.username, escapeMode::user_password) + ":xxxxx";
          } else {
            out += userString(u.user);
          }
          out += '@';
        }
        if (!u.host.empty()) out += escape(u.host, escapeMode::host);
      }
    }
    std::string path = u.escapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty()) {
      // RFC 3986 4.2: a colon in the first segment would read as a scheme.
      std::string_view first = std::string_view(path).substr(0, path.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.escapedFragment();
  }
  return out;
}

}  // namespace

std::string url::escapedPath() const {
  if (!raw_path.empty() && validEncoded(raw_path, escapeMode::path)) {
    auto p = unescape(raw_path, escapeMode::path);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, escapeMode::path);
}

std::string url::escapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, escapeMode::fragment)) {
    auto f = unescape(raw_fragment, escapeMode::fragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, escapeMode::fragment);
}

std::string url::String() const { return build(*this, false); }

std::string url::redacted() const { return build(*this, true); }

std::string url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string url::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (h.starts_with('[')) {
    auto close = h.rfind(']');
    if (close == std::string_view::npos || colon < close) return {};
  }
  std::string_view p = h.substr(colon + 1);
  for (char c : p) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(p);
}

Result<url> parse(std::string_view raw) {
  std::string_view before = raw;
  std::string_view frag;
  auto hash = raw.find('#');
  if (hash != std::string_view::npos) {
    before = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
  }
  url u;
  if (auto st = parseWithoutFragment(before, u); !st) {
    return fail("invalid URL " + backslashQuoted(before) + ": " + st.error().text);
  }
  if (frag.empty()) return u;
  auto f = unescape(frag, escapeMode::fragment);
  if (!f) return fail("invalid URL " + backslashQuoted(raw) + ": " + f.error().text);
  u.fragment = std::move(*f);
  if (escape(u.fragment, escapeMode::fragment) != frag) u.raw_fragment = std::string(frag);
  return u;
}

}  // namespace bugdrop::url
