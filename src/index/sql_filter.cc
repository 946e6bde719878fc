/*
 * Turns a query into a WHERE clause with numbered parameters, and supplies the facet statements
 * and row values that go with it. buildFilter adds conditions and values in step, so placeholder n
 * stands for the n-th entry of values; the facet queries reuse that clause and need the same
 * values bound. allFacets caches one result behind its mutex.
 */
#include "index/sql_filter.h"

#include <type_traits>

#include "index/record.h"

namespace bugdrop::index {

// The SQLite store takes a row's terms out of its text index by passing this same text again, so a
// change of format would not match rows already indexed.
std::string detailValues(const std::map<std::string, std::string>& data) {
  std::string out;
  for (const auto& [k, v] : data) out.append(v).push_back('\n');
  return out;
}

std::vector<sqlValue> reportValues(const record& r) {
  std::vector<sqlValue> out;
  out.reserve(16);
  eachReportValue(r, [&](auto v, bool) {
    if constexpr (std::is_same_v<decltype(v), int64_t>) {
      out.push_back(numberValue(v));
    } else {
      out.push_back(textValue(std::string(v)));
    }
  });
  return out;
}

// Ties are ordered by value, so the cut at the limit is repeatable.
std::string facetOrder(int limit) { return " ORDER BY 2 DESC, 1 LIMIT " + std::to_string(limit); }

std::string labelFacetOfApp(const sqlFilter& f, int limit) {
  return "SELECT l.label, count(*) FROM report_labels l" + f.labelWhere + " GROUP BY l.label" +
         facetOrder(limit);
}

std::vector<std::string> facetQueries(const sqlFilter& f, int limit) {
  std::string order = facetOrder(limit);
  std::string and_or_where = f.where.empty() ? " WHERE " : f.where + " AND ";
  return {
      "SELECT r.app, count(*) FROM reports r" + and_or_where + "r.app <> '' GROUP BY r.app" + order,
      "SELECT r.version, count(*) FROM reports r" + and_or_where +
          "r.version <> '' GROUP BY r.version" + order,
      // Without a filter every label row counts, and for one app its label rows: no
      // join needed.
      f.where.empty() ? "SELECT l.label, count(*) FROM report_labels l GROUP BY l.label" + order
      : !f.labelWhere.empty()
          ? labelFacetOfApp(f, limit)
          : "SELECT l.label, count(*) FROM report_labels l JOIN reports r ON r.rid = l.rid" +
                f.where + " GROUP BY l.label" + order,
  };
}

// The lock is held while compute runs, so compute must not call get on the same object. A failure
// is returned and not cached, even when an older value exists, and the next call tries again.
Result<facets> allFacets::get(const std::function<Result<facets>()>& compute) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (value_ && now - computed_ < kAllFacetsMaxAge) return *value_;
  auto fresh = compute();
  if (!fresh) return fresh;
  value_ = *fresh;
  computed_ = now;
  return fresh;
}

std::string likePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    // 1_0 becomes 1\_0%, so the underscore matches only itself; the condition has to name the
    // backslash with ESCAPE, as buildFilter does.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

sqlFilter buildFilter(const query& q, const sqlDialect& d, bool with_cursor) {
  sqlFilter f;
  std::vector<std::string> conditions;
  auto param = [&](sqlValue v) {
    f.values.push_back(std::move(v));
    return d.placeholder(f.values.size());
  };
  if (!q.App.empty()) conditions.push_back("r.app = " + param(textValue(q.App)));
  if (q.VersionPrefix) {
    if (!q.Version.empty()) {
      conditions.push_back("r.version LIKE " + param(textValue(likePrefix(q.Version))) +
                           " ESCAPE '\\'");
    }
  } else if (!q.Version.empty()) {
    conditions.push_back("r.version = " + param(textValue(q.Version)));
  }
  for (const auto& label : q.Labels) {
    conditions.push_back(
        "EXISTS (SELECT 1 FROM report_labels l WHERE l.rid = r.rid AND l.label = " +
        param(textValue(label)) + ")");
  }
  for (const auto& [key, value] : q.Details) {
    std::string k = param(textValue(key));
    conditions.push_back("EXISTS (SELECT 1 FROM report_details x WHERE x.rid = r.rid AND x.key = " +
                         k + " AND x.value = " + param(textValue(value)) + ")");
  }
  if (q.Since) conditions.push_back("r.received >= " + param(numberValue(*q.Since)));
  if (q.Until) conditions.push_back("r.received <= " + param(numberValue(*q.Until)));
  if (q.HasLogs) conditions.emplace_back("r.n_logs > 0");
  if (q.HasFiles) conditions.emplace_back("r.n_files > 0");
  if (q.HasIssue) conditions.emplace_back("r.issue_url IS NOT NULL");
  if (q.HasFailures) conditions.emplace_back("r.has_failures = 1");
  // The dialect appends its own values, so it is told the next free number and later param calls
  // count on from there.
  if (!q.Terms.empty()) conditions.push_back(d.textMatch(q.Terms, f.values.size() + 1, f.values));
  if (with_cursor && q.After) {
    // Continues after the cursor in the order newest first, then highest ID: rows of an earlier
    // second, or of the same second with a smaller ID. The time is bound once and used twice.
    int64_t received = receivedFromID(*q.After).value_or(0);
    std::string t = param(numberValue(received));
    conditions.push_back("(r.received < " + t + " OR (r.received = " + t + " AND r.id < " +
                         param(textValue(*q.After)) + "))");
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    f.where.append(i == 0 ? " WHERE " : " AND ").append(conditions[i]);
  }
  // A set app always adds the first condition, so a single condition must be the app's and its
  // value is parameter 1.
  if (conditions.size() == 1 && !q.App.empty()) f.labelWhere = " WHERE l.app = " + d.placeholder(1);
  return f;
}

}  // namespace bugdrop::index
