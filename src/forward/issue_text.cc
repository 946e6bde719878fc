#include "forward/issue_text.h"

#include <array>

namespace bugdrop::forward {
namespace {

// The UTF-8 encodings of the Unicode White_Space characters. Matching whole
// encodings at either end is exact: a complete encoding at the start or the end of
// a text is always the rune a UTF-8 decoder would read there.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

std::size_t leadingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string buildReportTitle(const payload& p) {
  std::string_view text = trimSpace(p.UserText);
  if (text.empty()) return "Untitled report";
  // Blanks before the first line break stay: only the whole text is trimmed.
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string buildReportBody(const payload& p, std::string_view newline,
                            std::string_view quote_char) {
  std::string out = "User message:\n\n";
  out += p.UserText;
  out += "\n\n";
  // std::map already orders its keys byte by byte, which is the order wanted here.
  for (const auto& [key, value] : p.Data) {
    out += key;
    out += ": ";
    out += quote_char;
    out += value;
    out += quote_char;
    out += newline;
  }
  return out;
}

issueRequest buildGenericIssueRequest(const payload& p, std::string_view listing_url) {
  std::string body = buildReportBody(p, "  \n", "`");
  body += "\n[Logs](";
  body += listing_url;
  body += ')';
  if (p.Files) {
    for (const std::string& name : *p.Files) {
      body += " / [";
      body += name;
      body += "](";
      body += listing_url;
      body += '/';
      body += name;
      body += ')';
    }
  }
  return {buildReportTitle(p), std::move(body)};
}

}  // namespace bugdrop::forward
