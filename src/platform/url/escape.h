// Percent-encoding of URL components (RFC 3986). Each component keeps its own set of
// bytes unescaped; the choices within the RFC's latitude are the ones that let a URL
// from the configuration be written back exactly as it was read.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::url {

// RFC 3986 section 2.2 sub-delims: ! $ & ' ( ) * + , ; =
constexpr bool isSubDelim(unsigned char c) {
  return c != 0 &&
         std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 3986 section 2.3 unreserved characters: letters, digits, - . _ ~
constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Which component a byte is escaped or unescaped for.
enum class escapeMode { path, host, zone, user_password, query_component, fragment };

// True when byte c must be percent-encoded inside a component of kind m.
bool shouldEscape(unsigned char c, escapeMode m);

// s percent-encoded for m ("%XX", upper-case digits; a space as "+" in a query
// component).
std::string escape(std::string_view s, escapeMode m);

// True when escape(s, m) would yield s unchanged: no byte of s needs an escape (so s
// holds no '%' either, and unescape(s, m) yields s too, except for a '+' in a query
// component).
bool escapesToItself(std::string_view s, escapeMode m);

// Decodes the escapes of s for m; fails on a malformed escape ("bad percent escape
// \"%zz\"") and, in a host, on a byte a host may not carry.
[[nodiscard]] Result<std::string> unescape(std::string_view s, escapeMode m);

// True when s is a faithful escaped spelling for m: only bytes m allows, reserved
// sub-delimiters and escapes.
bool validEncoded(std::string_view s, escapeMode m);

// Percent-encodes s for use as a path (everything but unreserved characters and
// "/" ";" "," ":" "@" "&" "=" "+" "$").
std::string escapePath(std::string_view s);

}  // namespace bugdrop::url
