// The maintainers' web pages over the index: "/reports/" (search form, facets, one
// row per report, next-page link) and "/reports/<id>" (one report laid out, log
// excerpts, thumbnails), server-rendered so they work without JavaScript, plus their
// own style sheet and script under "/reports/assets/". Every answer carries a
// Content-Security-Policy that allows nothing but same-origin images, styles and
// scripts; everything a client sent is HTML-escaped.
#pragma once

#include <string>

#include "index/store.h"
#include "platform/http/http.h"

namespace bugdrop::reports {

inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; img-src 'self'; style-src 'self'; script-src 'self'";

struct pageServer {
  index::store* store = nullptr;
  std::string root;  // the report store, "bugs", for log excerpts and sizes

  // Answers one request whose path starts with "/reports/".
  void ServeHTTP(http::responseWriter& w, http::request& r) const;
};

// The first max_lines lines (at most max_bytes) of the gzip-compressed log at path,
// decoded; whether it was cut short is in the result's second member.
[[nodiscard]] Result<std::pair<std::string, bool>> logExcerpt(const std::string& path,
                                                              std::size_t max_lines,
                                                              std::size_t max_bytes);

// True for an address the pages may link to: http or https.
bool isWebURL(std::string_view url);

}  // namespace bugdrop::reports
