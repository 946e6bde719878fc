#include "platform/mediatype/media_type.h"

#include <cctype>
#include <optional>

#include "platform/core/strings.h"

namespace bugdrop::mediatype {

namespace {

// RFC 2045 §5.1 tspecials.
bool isTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  return v;
}

std::string_view trim(std::string_view v) {
  v = trimLeft(v);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  return v;
}

// Splits a leading token off v.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// Splits a leading token or quoted-string off v; the value comes back unquoted. A
// quoted-string without its closing quote yields no value.
std::pair<std::optional<std::string>, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {std::nullopt, v};
  if (v.front() != '"') {
    auto [token, rest] = consumeToken(v);
    if (token.empty()) return {std::nullopt, v};
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1)};
    // Internet Explorer sends Windows paths unescaped in file names
    // ("C:\dir\x.log"), so a backslash only escapes a character that needs it.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      ++i;
      c = v[i];
    }
    out.push_back(c);
  }
  return {std::nullopt, v};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentUnescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]);
    int lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// RFC 2231 §4: charset'language'percent-encoded. Only charsets that need no
// conversion to reach UTF-8 are accepted.
std::optional<std::string> decodeExtended(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = toLowerAscii(v.substr(0, first));
  if (charset.empty()) return std::nullopt;
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentUnescape(v.substr(second + 1));
}

}  // namespace

Result<mediaType> parseMediaType(std::string_view value) {
  mediaType out;
  auto semi = value.find(';');
  std::string_view head = trim(value.substr(0, semi));
  {
    auto [type, rest] = consumeToken(head);
    if (type.empty()) return fail("media type: empty");
    rest = trimLeft(rest);
    if (!rest.empty()) {
      if (rest.front() != '/') return fail("media type: expected slash after first token");
      auto [subtype, after] = consumeToken(rest.substr(1));
      if (subtype.empty()) return fail("media type: expected token after slash");
      if (!after.empty()) return fail("media type: unexpected content after the subtype");
    }
  }
  out.type = toLowerAscii(head);

  // Pieces of extended or continued parameters, keyed by base name, then by the
  // piece's own name ("filename*", "filename*0", "filename*1*").
  std::map<std::string, std::map<std::string, std::string>> pieces;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail("media type: invalid parameter");
    std::string_view after_semi = trimLeft(rest.substr(1));
    auto [raw_name, after_name] = consumeToken(after_semi);
    if (raw_name.empty()) {
      // A trailing ";" (with blanks) is common and harmless.
      if (trim(after_semi).empty()) break;
      return fail("media type: invalid parameter");
    }
    after_name = trimLeft(after_name);
    if (after_name.empty() || after_name.front() != '=')
      return fail("media type: invalid parameter");
    auto [param_value, after_value] = consumeValue(trimLeft(after_name.substr(1)));
    if (!param_value) return fail("media type: invalid parameter");
    rest = after_value;

    std::string name = toLowerAscii(raw_name);
    std::map<std::string, std::string>* target = &out.params;
    if (auto star = name.find('*'); star != std::string::npos) {
      target = &pieces[name.substr(0, star)];
    }
    // A repeated parameter with the same value is harmless and some clients send one;
    // only a conflicting repeat leaves the value in doubt.
    if (auto seen = target->find(name); seen != target->end()) {
      if (seen->second != *param_value) return fail("media type: duplicate parameter name");
      continue;
    }
    (*target)[name] = std::move(*param_value);
  }

  for (auto& [base, parts] : pieces) {
    if (auto single = parts.find(base + "*"); single != parts.end()) {
      if (auto decoded = decodeExtended(single->second)) out.params[base] = std::move(*decoded);
      continue;
    }
    // RFC 2231 §3: sections are numbered from 0 without gaps; a section whose name
    // ends in "*" is percent-encoded, and only section 0 carries the charset.
    std::string joined;
    bool any = false;
    for (int n = 0;; ++n) {
      std::string plain = base + "*" + std::to_string(n);
      if (auto it = parts.find(plain); it != parts.end()) {
        joined += it->second;
        any = true;
        continue;
      }
      auto it = parts.find(plain + "*");
      if (it == parts.end()) break;
      any = true;
      auto decoded = n == 0 ? decodeExtended(it->second) : percentUnescape(it->second);
      if (decoded) joined += *decoded;
    }
    if (any) out.params[base] = std::move(joined);
  }
  return out;
}

}  // namespace bugdrop::mediatype
