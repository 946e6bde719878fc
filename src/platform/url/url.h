// URL parsing and printing (RFC 3986): what parses, the error texts
// ("invalid URL \"h:x/\": first path segment cannot contain a colon"), the fields a
// URL splits into and how it is written back. Shared by every part of the service
// that takes an address from the configuration.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::url {

struct userinfo {
  std::string username;  // unescaped
  std::string password;  // unescaped
  bool password_set = false;
};

struct url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x@y" style rest, when the scheme has no "//"
  bool has_user = false;
  userinfo user;
  std::string host;          // host or host:port, unescaped; IPv6 literals keep their brackets
  std::string path;          // unescaped
  std::string raw_path;      // the path as written, only when it differs from escape(path)
  bool omit_host = false;    // "file:/x": a scheme and a path but no "//"
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // unescaped
  std::string raw_fragment;  // as written, only when it differs from escape(fragment)

  // Writes the URL back in its escaped form.
  std::string String() const;
  // Same as String(), with a password shown as "xxxxx".
  std::string redacted() const;
  // The escaped path: raw_path when it is a valid spelling of path, else path escaped.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // host without its port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port after host's last colon, "" when there is none.
  std::string port() const;
};

// Parses raw, an absolute URL or a relative reference. Fails with a text that quotes
// raw and names the fault, e.g. `invalid URL "http://a b": invalid character " " in
// host name`.
[[nodiscard]] Result<url> parse(std::string_view raw);

}  // namespace bugdrop::url
