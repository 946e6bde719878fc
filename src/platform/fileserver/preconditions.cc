#include "platform/fileserver/preconditions.h"

#include <utility>

#include "platform/core/strings.h"
#include "platform/http/http_date.h"

namespace bugdrop::fileserver {
namespace {

using http::formatHTTPDate;
using http::parseHTTPDate;

// An entity tag at the start of s (RFC 7232 section 2.3), with what follows it; an
// empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimBlanks(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// True when an If-Match / If-None-Match list names "*". No entity tag is ever sent
// for a file, so a listed tag can never match and only the wildcard counts.
bool listHasWildcard(std::string_view list) {
  for (;;) {
    list = trimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

enum class cond { none, yes, no };

bool isGetOrHead(const http::request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

cond checkIfModifiedSince(const http::request& r, const modTime& mtime) {
  if (!isGetOrHead(r)) return cond::none;
  auto ims = r.Header.value("If-Modified-Since");
  if (ims.empty() || mtime.unset()) return cond::none;
  auto t = parseHTTPDate(ims);
  if (!t) return cond::none;
  return mtime.seconds() <= *t ? cond::no : cond::yes;
}

cond checkIfUnmodifiedSince(const http::request& r, const modTime& mtime) {
  auto ius = r.Header.value("If-Unmodified-Since");
  if (ius.empty() || mtime.unset()) return cond::none;
  auto t = parseHTTPDate(ius);
  if (!t) return cond::none;
  return mtime.seconds() <= *t ? cond::yes : cond::no;
}

cond checkIfRange(const http::request& r, const modTime& mtime) {
  if (!isGetOrHead(r)) return cond::none;
  auto ir = r.Header.value("If-Range");
  if (ir.empty()) return cond::none;
  // An entity tag never matches: we send none.
  if (!scanETag(ir).first.empty()) return cond::no;
  auto t = parseHTTPDate(ir);
  if (!t) return cond::no;
  return *t == mtime.seconds() ? cond::yes : cond::no;
}

}  // namespace

bool notModifiedSince(const http::request& r, const modTime& mtime) {
  return checkIfModifiedSince(r, mtime) == cond::no;
}

void writeNotModified(http::responseWriter& w) {
  // RFC 7232 section 4.1: a 304 describes the stored representation, not a body.
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.header().remove("Content-Encoding");
  w.writeHeader(304);
}

void setLastModified(http::responseWriter& w, const modTime& mtime) {
  if (mtime.unset()) return;
  http::httpDateRoom room;
  w.header().set("Last-Modified", formatHTTPDate(mtime.seconds(), room));
}

preconditionOutcome checkPreconditions(http::responseWriter& w, const http::request& r,
                                       const modTime& mtime) {
  cond c = cond::none;
  if (auto im = r.Header.value("If-Match"); !im.empty())
    c = listHasWildcard(im) ? cond::yes : cond::no;
  if (c == cond::none) c = checkIfUnmodifiedSince(r, mtime);
  if (c == cond::no) {
    w.writeHeader(412);
    return {.answered = true, .range = {}};
  }
  auto inm = r.Header.value("If-None-Match");
  if (!inm.empty()) {
    if (listHasWildcard(inm)) {
      if (isGetOrHead(r))
        writeNotModified(w);
      else
        w.writeHeader(412);
      return {.answered = true, .range = {}};
    }
  } else if (notModifiedSince(r, mtime)) {
    writeNotModified(w);
    return {.answered = true, .range = {}};
  }
  std::string_view range = r.Header.value("Range");
  if (!range.empty() && checkIfRange(r, mtime) == cond::no) range = {};
  return {.answered = false, .range = range};
}

}  // namespace bugdrop::fileserver
