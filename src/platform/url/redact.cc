/*
 * Finds the password and the query values of an address by their positions in the raw text, then
 * either masks or collects them. One splitter and one walk over the query serve both uses, so a
 * change to either affects masking and collecting alike. Only the decoded credentials need the
 * address to parse.
 */
#include "platform/url/redact.h"

#include "platform/core/strings.h"
#include "platform/url/url.h"

namespace bugdrop::url {
namespace {

constexpr std::string_view kHidden = "xxxxx";

// The pieces of an address as written; positions into the text, npos when absent.
struct pieces {
  std::size_t password = std::string_view::npos;  // after the user's colon
  std::size_t password_end = 0;                   // at the "@"
  std::size_t query = std::string_view::npos;     // after the "?"
  std::size_t query_end = 0;                      // at the "#" or the end
};

pieces split(std::string_view raw) {
  pieces p;
  std::size_t start = raw.find("://");
  // The "://" counts only when no '/', '?' or '#' comes before it, so one inside a path or query
  // is not taken for the scheme's. npos is the largest value, which makes these comparisons and
  // the std::min calls work when nothing is found.
  if (start != std::string_view::npos && start < raw.find_first_of("/?#")) {
    start += 3;
  } else if (raw.starts_with("//")) {
    start = 2;
  } else {
    start = std::string_view::npos;
  }
  std::size_t authority_end = 0;
  if (start != std::string_view::npos) {
    authority_end = std::min(raw.find_first_of("/?#", start), raw.size());
    std::string_view authority = raw.substr(start, authority_end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = authority.substr(0, at).find(':');
    if (at != std::string_view::npos && colon != std::string_view::npos) {
      p.password = start + colon + 1;
      p.password_end = start + at;
    }
  }
  std::size_t question = raw.find('?', authority_end);
  // A '?' after the '#' belongs to the fragment.
  if (question != std::string_view::npos && question < raw.find('#', authority_end)) {
    p.query = question + 1;
    p.query_end = std::min(raw.find('#', p.query), raw.size());
  }
  return p;
}

// Calls each(begin, end) for every value of the query between begin and end.
template <class F>
void forEachValue(std::string_view raw, const pieces& p, F each) {
  if (p.query == std::string_view::npos) return;
  std::size_t at = p.query;
  // at may equal query_end, for instance after a trailing '&', which gives an empty piece. After
  // the last piece end + 1 lies beyond query_end and ends the loop.
  while (at <= p.query_end) {
    std::size_t end = std::min(raw.find('&', at), p.query_end);
    std::size_t eq = raw.substr(at, end - at).find('=');
    // Only the first '=' splits, so "a=b=c" has the value "b=c". Empty values are skipped.
    std::size_t value = eq == std::string_view::npos ? at : at + eq + 1;
    if (value < end) each(value, end);
    at = end + 1;
  }
}

}  // namespace

std::string redactText(std::string_view raw, bool hide_query) {
  pieces p = split(raw);
  // Replaced from the end, so earlier positions stay valid.
  std::string out(raw);
  if (hide_query) {
    std::vector<std::pair<std::size_t, std::size_t>> values;
    forEachValue(raw, p, [&](std::size_t b, std::size_t e) { values.emplace_back(b, e); });
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      out.replace(it->first, it->second - it->first, kHidden);
    }
  }
  // The password stands before the query, so it is replaced last. An empty one is replaced too:
  // "u:@" becomes "u:xxxxx@".
  if (p.password != std::string_view::npos) {
    out.replace(p.password, p.password_end - p.password, kHidden);
  }
  return out;
}

std::string redactIn(std::string text, std::string_view raw, bool hide_query) {
  if (raw.empty()) return text;
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    if (from == to) return;
    // Going on after the inserted text keeps the loop finite when to contains from, as "?xxxxx"
    // contains "?x".
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // Without the quotes themselves, so an address the text quotes with more after it
  // ("parse \"RAW/\": ...") is found too.
  auto quotedInside = [](std::string_view s) {
    // Relies on backslashQuoted putting one quote at each end.
    std::string q = backslashQuoted(s);
    return q.substr(1, q.size() - 2);
  };
  const std::string shown = redactText(raw, hide_query);
  replaceAll(quotedInside(raw), quotedInside(shown));
  replaceAll(std::string(raw), shown);
  return text;
}

credentials credentialsOf(std::string_view raw, bool query) {
  credentials out;
  pieces p = split(raw);
  if (p.password != std::string_view::npos && p.password < p.password_end) {
    out.texts.emplace_back(raw.substr(p.password, p.password_end - p.password));
  }
  if (query) {
    forEachValue(raw, p, [&](std::size_t b, std::size_t e) {
      out.texts.emplace_back(raw.substr(b, e - b));
    });
  }
  // The decoded password follows the query values, even when it equals the text as written. One
  // that is set but empty adds nothing to texts, yet basic still becomes "u:" for user u.
  auto parsed = parse(raw);
  if (parsed && parsed->has_user && parsed->user.password_set) {
    if (!parsed->user.password.empty()) out.texts.push_back(parsed->user.password);
    out.basic = parsed->user.username + ":" + parsed->user.password;
  }
  return out;
}

}  // namespace bugdrop::url
