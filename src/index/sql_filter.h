// What the SQL backends share: the WHERE clause of a search (fixed fragments chosen by
// which filters are set, every value left to a numbered parameter; backends differ
// only in placeholders and the full-text condition, which they supply), the values a
// report row is written with, and reading a row back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/query.h"
#include "index/record.h"
#include "index/store.h"

namespace bugdrop::index {

// A bound value: a text, or a number when isNumber.
struct sqlValue {
  std::string text;
  int64_t number = 0;
  bool isNumber = false;
};
inline sqlValue textValue(std::string s) { return {std::move(s), 0, false}; }
inline sqlValue numberValue(int64_t n) { return {{}, n, true}; }

struct sqlFilter {
  std::string where;  // " WHERE ..." or ""
  std::vector<sqlValue> values;
  // When the application is the only filter: the same condition over report_labels
  // "l" alone (" WHERE l.app = ..."), whose rows carry their report's app, so that the
  // labels of one app are counted from an index without a join over every report.
  std::string labelWhere;
};

struct sqlDialect {
  // The placeholder of the n-th (1-based) parameter: "?n" or "$n".
  std::function<std::string(std::size_t n)> placeholder;
  // The condition matching the report alias "r" against all terms, whose first
  // parameter is numbered first; it appends its values to values.
  std::function<std::string(const std::vector<std::string>& terms, std::size_t first,
                            std::vector<sqlValue>& values)>
      textMatch;
};

// Builds the filter of q over "reports r"; with_cursor adds the keyset condition.
sqlFilter buildFilter(const query& q, const sqlDialect& d, bool with_cursor);

// Calls value(v, lasting) for each column that kReportColumns names, in that order:
// v a std::string_view or an int64_t, lasting when v is a view into r (it lives as
// long as r), not into a text made for the call.
template <class Value>
void eachReportValue(const record& r, Value&& value) {
  value(std::string_view(r.ID), true);
  value(r.Received, true);
  value(std::string_view(r.AppName), true);
  value(std::string_view(r.Version), true);
  value(std::string_view(r.UserAgent), true);
  value(std::string_view(r.UserText), true);
  value(std::string_view(joinList(r.Labels)), false);
  std::vector<std::string> pairs;
  pairs.reserve(2 * r.Data.size());
  for (const auto& [k, v] : r.Data) {
    pairs.push_back(k);
    pairs.push_back(v);
  }
  value(std::string_view(joinList(pairs)), false);
  value(std::string_view(joinList(r.Logs)), false);
  value(std::string_view(joinList(r.Files)), false);
  value(std::string_view(joinList(r.LogErrors)), false);
  value(std::string_view(joinList(r.FileErrors)), false);
  value(static_cast<int64_t>(r.Logs.size()), true);
  value(static_cast<int64_t>(r.Files.size()), true);
  value(r.Size, true);
  value(int64_t{r.hasFailures() ? 1 : 0}, true);
}

// The values of the columns kReportColumns names, in that order, for r.
std::vector<sqlValue> reportValues(const record& r);
inline constexpr std::string_view kReportColumns =
    "id, received, app, version, user_agent, text, labels, details, logs, files, log_errors, "
    "file_errors, n_logs, n_files, size, has_failures";

// The columns a search row (kListColumns) or a whole report (kReadColumns) is read
// from, and the reading: row has text(i), integer(i) and isNull(i).
inline constexpr std::string_view kReadColumns =
    "r.id, r.received, r.app, r.version, r.user_agent, r.text, r.labels, r.details, r.logs, "
    "r.files, r.log_errors, r.file_errors, r.size, r.issue_url, r.failed_steps";
inline constexpr std::string_view kListColumns =
    "r.id, r.received, r.app, r.version, r.user_agent, substr(r.text, 1, 1024), r.labels, '', "
    "r.logs, r.files, r.log_errors, r.file_errors, r.size, r.issue_url, r.failed_steps";

template <class Row>
record readRecord(const Row& row) {
  record r;
  r.ID = std::string(row.text(0));
  r.Received = row.integer(1);
  r.AppName = std::string(row.text(2));
  r.Version = std::string(row.text(3));
  r.UserAgent = std::string(row.text(4));
  r.UserText = std::string(row.text(5));
  r.Labels = splitList(row.text(6));
  auto pairs = splitList(row.text(7));
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) r.Data[pairs[i]] = pairs[i + 1];
  r.Logs = splitList(row.text(8));
  r.Files = splitList(row.text(9));
  r.LogErrors = splitList(row.text(10));
  r.FileErrors = splitList(row.text(11));
  r.Size = row.integer(12);
  if (!row.isNull(13)) r.IssueURL = std::string(row.text(13));
  r.FailedSteps = splitList(row.text(14));
  return r;
}

// The detail values as one text, for the full-text index.
std::string detailValues(const std::map<std::string, std::string>& data);

// The facet queries over the matches of f, each yielding (value, count) rows, the
// limit most frequent first: app, version, label. The label query for an app alone
// is labelFacetOfApp, unless the backend has its own.
std::vector<std::string> facetQueries(const sqlFilter& f, int limit);
std::string labelFacetOfApp(const sqlFilter& f, int limit);
std::string facetOrder(int limit);

// How old the facets over all reports may be: counting a million reports takes a
// second, too long for every load of the report list.
inline constexpr auto kAllFacetsMaxAge = std::chrono::seconds(10);

// The facets over all reports, computed again once they are older than
// kAllFacetsMaxAge (by the first request that finds them so; others wait for it).
class allFacets {
 public:
  [[nodiscard]] Result<facets> get(const std::function<Result<facets>()>& compute);

 private:
  std::mutex mutex_;
  std::optional<facets> value_;
  std::chrono::steady_clock::time_point computed_;
};

// Escapes a text for a LIKE pattern with '\' as its escape character.
std::string likePrefix(std::string_view prefix);

}  // namespace bugdrop::index
