/*
 * Percent-encodes and decodes URL components byte by byte. One classifier decides for each
 * component which bytes must be escaped; the encoder, the predicates and the decoder's host checks
 * all rest on it, so a change to it moves them together. For paths its answers are worked out at
 * compile time into a table. Decoding runs in two passes, first checking the whole input and then
 * writing the result, so a refused input yields an error and no partial text.
 */
#include "platform/url/escape.h"

#include <array>

#include "platform/core/strings.h"

namespace bugdrop::url {
namespace {

constexpr bool escapeNeeded(unsigned char c, escapeMode m) {
  if (isAsciiAlnum(c)) return false;
  if (m == escapeMode::host || m == escapeMode::zone) {
    // Sub-delims are part of reg-name; ":" and "[]" because host includes the port and
    // IPv6 brackets; "<>\"" because hosts cannot be %-encoded for ASCII anyway.
    if (isSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"') {
      return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (m) {
        // Of the ten bytes in this group a path escapes only '?', which would otherwise start the
        // query.
        case escapeMode::path:
          return c == '?';
        case escapeMode::user_password:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case escapeMode::query_component:
          return true;
        case escapeMode::fragment:
          return false;
        // Host and zone get here only with '/', '?' or '@', as the check at the top has let the
        // others through; these three leave the switch and reach the final return, which escapes
        // them.
        default:
          break;
      }
  }
  if (m == escapeMode::fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

// Request paths are checked on every request, so their class is a table.
constexpr auto kPathEscapes = [] {
  // Filled at compile time, so escapeNeeded has to stay constexpr.
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = escapeNeeded(static_cast<unsigned char>(c), escapeMode::path);
  return table;
}();

}  // namespace

bool shouldEscape(unsigned char c, escapeMode m) {
  return m == escapeMode::path ? kPathEscapes[c] : escapeNeeded(c, m);
}

bool escapesToItself(std::string_view s, escapeMode m) {
  if (m == escapeMode::path) {
    for (unsigned char c : s) {
      if (kPathEscapes[c]) return false;
    }
    return true;
  }
  for (unsigned char c : s) {
    if (shouldEscape(c, m)) return false;
  }
  return true;
}

// '%' is itself escaped in every mode, so escaping twice changes the text again: "%20" becomes
// "%2520".
std::string escape(std::string_view s, escapeMode m) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, m)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && m == escapeMode::query_component) {
      out.push_back('+');
    } else {
      out.push_back('%');
      appendHex(out, c, hexCase::upper);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, escapeMode m) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // A '%' needs two bytes after it: in "ab%2" i is 2 and i + 2 equals the size, 4, so it fails
      // before any digit is read, and substr clips the quoted piece to "%2".
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) {
        return fail("bad percent escape " + backslashQuoted(s.substr(i, 3)));
      }
      // RFC 3986 3.2.2 lets a host %-encode only non-ASCII bytes; RFC 6874 adds %25
      // for the zone of a scoped IPv6 literal.
      std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte: "%41" is refused, "%C3" passes.
      if (m == escapeMode::host && hexDigitValue(s[i + 1]) < 8 && esc != "%25") {
        return fail("percent escape " + backslashQuoted(esc) + " not allowed in a host");
      }
      if (m == escapeMode::zone) {
        auto v = static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
        // A zone may escape '%', a space and the bytes a host keeps literally: "%41" passes, while
        // "%2F" and bytes from 0x80 up fail.
        if (esc != "%25" && v != ' ' && shouldEscape(v, escapeMode::host)) {
          return fail("percent escape " + backslashQuoted(esc) + " not allowed in a host");
        }
      }
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // Unescaped bytes from 0x80 up pass here, though shouldEscape would encode them.
    if ((m == escapeMode::host || m == escapeMode::zone) && c < 0x80 && shouldEscape(c, m)) {
      return fail("invalid character " + backslashQuoted(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The first pass has checked each escape, so both digits exist. A '+' decoded here is not
      // looked at again: "a+b%2b" in a query component gives "a b+".
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && m == escapeMode::query_component) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool validEncoded(std::string_view s, escapeMode m) {
  for (unsigned char c : s) {
    // These pass in every mode, even where escape would encode them, such as '!' in a path. The
    // digits after a '%' are not checked here.
    if (isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (shouldEscape(c, m)) return false;
  }
  return true;
}

std::string escapePath(std::string_view s) { return escape(s, escapeMode::path); }

}  // namespace bugdrop::url
