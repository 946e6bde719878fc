/*
 * Helpers for ASCII case, blanks, hex and quoting that work byte by byte and take no account of
 * the locale. Only backslashQuoted() looks at UTF-8, to keep whole sequences readable.
 */
#include "platform/core/strings.h"

namespace bugdrop {

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Header names are nearly always compared with the spelling they were sent in.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's bytes, so it must not outlive them; a text of blanks
// alone yields an empty view.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string hexEncode(std::string_view bytes, hexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) appendHex(out, static_cast<unsigned char>(c), letters);
  return out;
}

std::string backslashQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A sequence found here is copied unchanged. With a length of 0 the byte falls through and is
    // escaped alone, and the scan resumes at the next byte.
    if (c >= 0x80) {
      if (std::size_t n = utf8SequenceLength(s, i)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
    const char* named = nullptr;
    switch (c) {
      case '"':
        named = "\\\"";
        break;
      case '\\':
        named = "\\\\";
        break;
      case '\a':
        named = "\\a";
        break;
      case '\b':
        named = "\\b";
        break;
      case '\f':
        named = "\\f";
        break;
      case '\n':
        named = "\\n";
        break;
      case '\r':
        named = "\\r";
        break;
      case '\t':
        named = "\\t";
        break;
      case '\v':
        named = "\\v";
        break;
    }
    // Named escapes come first, since most of them are also below 0x20: a tab becomes \t, while
    // byte 0x01 becomes \x01.
    if (named) {
      out.append(named);
    } else if (c < 0x20 || c >= 0x7F) {
      out.append("\\x");
      appendHex(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace bugdrop
