// The texts made from a report for people: the one-line title, the body with its
// data lines, and the issue title and body both trackers receive.
#pragma once

#include <string>
#include <string_view>

#include "report/payload.h"

namespace bugdrop::forward {

using report::append;
using report::optionalList;
using report::payload;

// Yields the report title.
std::string buildReportTitle(const payload& p);

// Yields the report body: the user's text, then one line per Data entry, with the
// given line end and quote around each value. Callers may append to the result.
std::string buildReportBody(const payload& p, std::string_view newline,
                            std::string_view quote_char);

struct issueRequest {
  std::string title;
  std::string body;
};

// Yields the title and issue body (issue flavour, listing link, attachment links).
issueRequest buildGenericIssueRequest(const payload& p, std::string_view listing_url);

}  // namespace bugdrop::forward
