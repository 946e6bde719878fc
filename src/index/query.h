// A search as the query string of "/api/reports" (and the web page) states it:
// parsed and checked here, before any database sees it, so a bad parameter is a
// 400 naming it and every backend gets the same checked values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::index {

inline constexpr int kDefaultLimit = 50;
inline constexpr int kMaxLimit = 500;

struct query {
  std::vector<std::string> Terms;  // q: words and "quoted phrases", all must match
  std::string App;                 // exact; "" for any
  std::string Version;             // exact, or a prefix when VersionPrefix
  bool VersionPrefix = false;
  std::vector<std::string> Labels;                           // all must be on the report
  std::vector<std::pair<std::string, std::string>> Details;  // detail.KEY=VALUE, all exact
  std::optional<int64_t> Since;                              // received >= Since
  std::optional<int64_t> Until;                              // received <= Until
  bool HasLogs = false;
  bool HasFiles = false;
  bool HasIssue = false;
  bool HasFailures = false;
  int Limit = kDefaultLimit;
  std::optional<std::string> After;  // the last ID of the previous page
};

// Parses a raw query string ("q=crash&label=ui&limit=20"). A parameter given empty
// counts as not given (an HTML form sends every field). Fails with the one-line text
// the client gets, naming the parameter: "limit: must be between 1 and 500",
// "since: not a date (YYYY-MM-DD or RFC 3339)", "has: must be logs, files, issue or
// failures", "cursor: not a cursor from this service". Unknown parameters are
// ignored.
[[nodiscard]] Result<query> parseQuery(std::string_view raw_query);

// One parameter of a query string, decoded ('+' is a blank, then percent escapes);
// malformed when its value's escapes do not decode. Pairs whose name does not decode
// are left out.
struct queryPair {
  std::string key;
  std::string value;
  bool malformed = false;
};
std::vector<queryPair> queryPairs(std::string_view raw_query);

// Splits q into words and phrases: blanks separate words, a double quote starts a
// phrase that ends at the next one (or at the end).
std::vector<std::string> splitTerms(std::string_view q);

// Parses "YYYY-MM-DD" or an RFC 3339 date-time (section 5.6) into seconds since the
// epoch; a bare day is its first second when end_of_day is false, its last when true.
// Fractions of a second round towards the inside of the range.
std::optional<int64_t> parseTime(std::string_view s, bool end_of_day);

// The opaque cursor for the page after the report id, and back.
std::string encodeCursor(std::string_view id);
std::optional<std::string> decodeCursor(std::string_view cursor);

}  // namespace bugdrop::index
