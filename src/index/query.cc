/*
 * Reduces the raw text of a search to typed filters in two passes: queryPairs cuts and decodes the
 * pairs, then parseQuery picks a branch by name and stores the value. Search words, times and
 * cursors go through splitTerms, parseTime and decodeCursor, which know nothing of parameter
 * names; parseQuery adds the name when one of the last two refuses a value. The functions share no
 * state and return text they own, so the input only has to live through the call.
 */
#include "index/query.h"

#include <algorithm>

#include "index/digits.h"
#include "index/record.h"
#include "platform/core/strings.h"
#include "platform/url/escape.h"

namespace bugdrop::index {
namespace {

constexpr std::string_view kDetailPrefix = "detail.";

// A parameter name with a control byte in it is shown quoted, so that the error stays
// one line and cannot forge a log line.
std::unexpected<Error> bad(std::string_view parameter, std::string_view why) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass as
  // below 0x20 and get a UTF-8 name quoted for nothing.
  bool control = std::any_of(parameter.begin(), parameter.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  std::string shown = control ? backslashQuoted(parameter) : std::string(parameter);
  return fail(shown + ": " + std::string(why));
}

}  // namespace

std::vector<std::string> splitTerms(std::string_view q) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < q.size()) {
    if (blank(q[i])) {
      ++i;
    } else if (q[i] == '"') {
      std::size_t end = q.find('"', i + 1);
      if (end == std::string_view::npos) end = q.size();
      std::string_view phrase = q.substr(i + 1, end - i - 1);
      // A phrase of nothing but blanks is dropped; in other phrases the blanks at the edges stay
      // part of the term.
      if (std::any_of(phrase.begin(), phrase.end(), [&](char c) { return !blank(c); })) {
        out.emplace_back(phrase);
      }
      // Steps over the closing quote; for an unterminated phrase i becomes q.size() + 1, which
      // ends the loop as well.
      i = end + 1;
    } else {
      std::size_t end = i;
      while (end < q.size() && !blank(q[end]) && q[end] != '"') ++end;
      out.emplace_back(q.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::optional<int64_t> parseTime(std::string_view s, bool end_of_day) {
  auto day = receivedFromID(s.substr(0, 10));
  if (!day || (s.size() > 10 && s[10] == '/')) return std::nullopt;
  if (s.size() == 10) return end_of_day ? *day + 86399 : *day;
  // RFC 3339 section 5.6: full-date "T" partial-time time-offset; "T" and "Z" may be
  // lower case (section 5.6, NOTE).
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::string_view hh = s.substr(11, 2), mm = s.substr(14, 2), ss = s.substr(17, 2);
  if (!isDigits(hh) || !isDigits(mm) || !isDigits(ss)) return std::nullopt;
  int h = number(hh), m = number(mm), sec = number(ss);
  // Second 60 is let in for leap seconds; the sum below counts it as 59, so 23:59:60 gives the
  // same time as 23:59:59.
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::string_view rest = s.substr(19);
  bool fraction = false;
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    // Only a fraction above zero counts: "01.000" is exactly second 1 and must not be moved to the
    // next.
    fraction = rest.substr(1, n - 1).find_first_not_of('0') != std::string_view::npos;
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             isDigits(rest.substr(1, 2)) && isDigits(rest.substr(4, 2))) {
    int oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // Seconds that local time is ahead of UTC, hence subtracted below: 16:23:01+02:00 has offset
    // 7200 and becomes 14:23:01 UTC.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Reports carry whole seconds: a lower bound with a fraction starts at the next one.
  int64_t t = *day + h * 3600 + m * 60 + std::min(sec, 59) - offset;
  if (fraction && !end_of_day) ++t;
  return t;
}

std::string encodeCursor(std::string_view id) { return "r1." + hexEncode(id); }

std::optional<std::string> decodeCursor(std::string_view cursor) {
  // The prefix has three characters and each byte two digits, so a whole cursor has odd length;
  // the loop below relies on this when it reads cursor[i + 1].
  if (!cursor.starts_with("r1.") || cursor.size() % 2 == 0) return std::nullopt;
  cursor.remove_prefix(3);
  // Lower case only, as encodeCursor writes it: anything else was not made here.
  auto nibble = [](char c) { return c >= 'A' && c <= 'F' ? -1 : hexDigitValue(c); };
  std::string id;
  for (std::size_t i = 0; i < cursor.size(); i += 2) {
    int hi = nibble(cursor[i]), lo = nibble(cursor[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.push_back(static_cast<char>(hi * 16 + lo));
  }
  // A bare "r1." gets this far with an empty id and is refused here.
  if (!isReportID(id)) return std::nullopt;
  return id;
}

std::vector<queryPair> queryPairs(std::string_view raw_query) {
  std::vector<queryPair> out;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query.substr(0, raw_query.find('&'));
    // Drops the pair and its '&'. The last pair has no '&', so min keeps the count within what is
    // left: for "a=1&b" it removes 4, then 1.
    raw_query.remove_prefix(std::min(raw_query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of the text. Only the
    // first '=' separates: "a=b=c" has the value "b=c".
    std::size_t eq = pair.find('=');
    auto key = url::unescape(pair.substr(0, eq), url::escapeMode::query_component);
    if (!key) continue;  // not a parameter name anyone could have meant
    auto value = url::unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                               url::escapeMode::query_component);
    out.push_back({std::move(*key), value ? std::move(*value) : std::string(), !value});
  }
  return out;
}

Result<query> parseQuery(std::string_view raw_query) {
  query out;
  for (const auto& [k, v, malformed] : queryPairs(raw_query)) {
    // Must come before the empty check: a malformed pair carries an empty value and would
    // otherwise be skipped without an error.
    if (malformed) return bad(k, "malformed percent escape");
    if (v.empty()) continue;
    if (k == "q") {
      for (auto& term : splitTerms(v)) out.Terms.push_back(std::move(term));
    } else if (k == "app") {
      out.App = v;
    } else if (k == "version") {
      // Both fields are set together, so a repeated version replaces the earlier one whole. "1.4*"
      // gives the prefix "1.4".
      out.VersionPrefix = v.ends_with('*');
      out.Version = out.VersionPrefix ? v.substr(0, v.size() - 1) : v;
    } else if (k == "label") {
      out.Labels.push_back(v);
    } else if (k.starts_with(kDetailPrefix) && k.size() > kDetailPrefix.size()) {
      out.Details.emplace_back(k.substr(kDetailPrefix.size()), v);
    } else if (k == "since" || k == "until") {
      auto t = parseTime(v, k == "until");
      if (!t) return bad(k, "not a date (YYYY-MM-DD or RFC 3339)");
      (k == "since" ? out.Since : out.Until) = *t;
    } else if (k == "has") {
      if (v == "logs") {
        out.HasLogs = true;
      } else if (v == "files") {
        out.HasFiles = true;
      } else if (v == "issue") {
        out.HasIssue = true;
      } else if (v == "failures") {
        out.HasFailures = true;
      } else {
        return bad(k, "must be logs, files, issue or failures");
      }
    } else if (k == "limit") {
      // The length is checked before number() is called, so a long run of digits is refused
      // without being converted.
      if (!isDigits(v) || v.size() > 3 || number(v) < 1 || number(v) > kMaxLimit) {
        return bad(k, "must be between 1 and " + std::to_string(kMaxLimit));
      }
      out.Limit = number(v);
    } else if (k == "cursor") {
      auto id = decodeCursor(v);
      if (!id) return bad(k, "not a cursor from this service");
      out.After = std::move(*id);
    }
  }
  return out;
}

}  // namespace bugdrop::index
