// The search API over the index: "/api/reports" (one page of matches),
// "/api/reports/facets" (counts by app, version and label) and "/api/reports/<id>"
// (one report), all JSON. Errors are one-line JSON objects: {"error": "..."}.
#pragma once

#include <string>

#include "index/store.h"
#include "platform/http/http.h"

namespace bugdrop::reports {

struct apiServer {
  index::store* store = nullptr;
  std::string apiPrefix;  // for each report's listing_url

  // Answers one request whose path starts with "/api/reports".
  void ServeHTTP(http::responseWriter& w, http::request& r) const;
};

// Answers status with {"error": text} and a line feed.
void jsonError(http::responseWriter& w, int status, std::string_view text);

// Appends the JSON of one search result row.
void appendSummary(std::string& out, const index::record& r, std::string_view api_prefix);

}  // namespace bugdrop::reports
