// The PostgreSQL backend: the same tables and queries as SQLite, full text in a
// tsvector column with a GIN index, for several instances over one store. Every
// instance writes through its own connection; searches use a small pool.
#include <map>
#include <memory>
#include <mutex>

#include "index/sql_filter.h"
#include "index/store.h"
#include "platform/core/strings.h"
#include "platform/postgres/postgres.h"

namespace bugdrop::index {
namespace {

using postgres::connection;
using postgres::param;
using postgres::rows;

// Any one number: serialises the migrations of instances starting at once.
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7215431)";

// Longer texts are indexed by their beginning: a tsvector holds at most 1 MiB.
std::string textVector(std::string_view text, std::string_view detail_values) {
  return "to_tsvector('simple', left(" + std::string(text) + ", 262144) || ' ' || left(" +
         std::string(detail_values) + ", 262144))";
}

// The row insert: the report's values ($1-$16), then its words from the text ($6) and
// the detail values ($17).
std::string insertReport(std::string_view on_conflict) {
  return "INSERT INTO reports (" + std::string(kReportColumns) +
         ", words) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
         "$16, " +
         textVector("$6", "$17") + ") ON CONFLICT (id) " + std::string(on_conflict) +
         " RETURNING rid";
}

// The values of insertReport for r: reportValues, then the detail values.
std::vector<sqlValue> insertValues(const record& r) {
  std::vector<sqlValue> values = reportValues(r);
  values.push_back(textValue(detailValues(r.Data)));
  return values;
}

// The insert of many reports in one statement: each value of insertReport becomes an
// array with one element per report, unnest() makes the rows of them, and the new
// rows come back with their IDs (RETURNING promises no order).
std::string insertReports() {
  std::string arrays;
  std::vector<sqlValue> shape = insertValues(record{});
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) arrays.append(", ");
    arrays.append("$" + std::to_string(i + 1) + (shape[i].isNumber ? "::bigint[]" : "::text[]"));
  }
  return "INSERT INTO reports (" + std::string(kReportColumns) + ", words) SELECT " +
         std::string(kReportColumns) + ", " + textVector("text", "detail_values") +
         " FROM unnest(" + arrays + ") AS t (" + std::string(kReportColumns) +
         ", detail_values) ON CONFLICT (id) DO NOTHING RETURNING rid, id";
}

// Labels and detail values may be longer than a B-tree entry allows, so their
// equality lookups use hash indexes.
constexpr std::string_view kMigrations[] = {
    R"sql(
CREATE TABLE reports (
  rid BIGSERIAL PRIMARY KEY,
  id TEXT COLLATE "C" NOT NULL UNIQUE,
  received BIGINT NOT NULL,
  app TEXT COLLATE "C" NOT NULL,
  version TEXT COLLATE "C" NOT NULL,
  user_agent TEXT NOT NULL,
  text TEXT NOT NULL,
  labels TEXT NOT NULL,
  details TEXT NOT NULL,
  logs TEXT NOT NULL,
  files TEXT NOT NULL,
  log_errors TEXT NOT NULL,
  file_errors TEXT NOT NULL,
  n_logs INTEGER NOT NULL,
  n_files INTEGER NOT NULL,
  size BIGINT NOT NULL,
  issue_url TEXT,
  failed_steps TEXT NOT NULL DEFAULT '',
  has_failures INTEGER NOT NULL,
  words TSVECTOR NOT NULL
);
CREATE INDEX reports_time ON reports (received DESC, id DESC);
CREATE INDEX reports_app ON reports (app, received DESC, id DESC);
CREATE INDEX reports_version ON reports (version);
CREATE INDEX reports_words ON reports USING GIN (words);
CREATE TABLE report_labels (
  label TEXT COLLATE "C" NOT NULL,
  rid BIGINT NOT NULL REFERENCES reports (rid) ON DELETE CASCADE);
CREATE INDEX report_labels_label ON report_labels USING HASH (label);
CREATE INDEX report_labels_rid ON report_labels (rid);
CREATE TABLE report_details (
  key TEXT COLLATE "C" NOT NULL,
  value TEXT COLLATE "C" NOT NULL,
  rid BIGINT NOT NULL REFERENCES reports (rid) ON DELETE CASCADE);
CREATE INDEX report_details_value ON report_details USING HASH (value);
CREATE INDEX report_details_rid ON report_details (rid);
)sql",
    // 2: the facets of one app's reports count versions from the index alone.
    "CREATE INDEX reports_app_version ON reports (app, version);",
    // 3: label rows carry their report's app, so the labels of one app are counted
    // from an index instead of a join over that app's reports. A B-tree entry holds
    // about 2.7 kB: rows whose app and label together reach 2,400 bytes go in an
    // index of the app alone. The table is rebuilt rather than updated in place, and
    // its foreign key checked once at the end instead of row by row.
    R"sql(
CREATE TABLE report_labels_3 (
  label TEXT COLLATE "C" NOT NULL,
  rid BIGINT NOT NULL,
  app TEXT COLLATE "C" NOT NULL);
INSERT INTO report_labels_3 (label, rid, app)
  SELECT l.label, l.rid, r.app FROM report_labels l JOIN reports r ON r.rid = l.rid;
DROP TABLE report_labels;
ALTER TABLE report_labels_3 RENAME TO report_labels;
ALTER TABLE report_labels ADD FOREIGN KEY (rid) REFERENCES reports (rid) ON DELETE CASCADE;
CREATE INDEX report_labels_label ON report_labels USING HASH (label);
CREATE INDEX report_labels_rid ON report_labels (rid);
CREATE INDEX report_labels_app ON report_labels (app, label)
  WHERE octet_length(app) + octet_length(label) < 2400;
CREATE INDEX report_labels_app_long ON report_labels (app)
  WHERE octet_length(app) + octet_length(label) >= 2400;
ANALYZE report_labels;
)sql",
    // 4: nothing to change here: SQLite's text index stops keeping its own copy of the
    // texts, and the words column never held one.
    "SELECT 1;",
    // 5: nothing to change here either: SQLite drops its indexes of label and detail
    // rows by report, which this backend's foreign keys use to delete them with it.
    "SELECT 1;",
};

// The labels of one app (labelWhere), each half counted from its own index of
// migration 3: a label value is either short or long with its app, so no value is
// in both halves.
std::string labelFacetOfOneApp(const sqlFilter& f) {
  std::string short_rows = "octet_length(l.app) + octet_length(l.label) < 2400";
  return "SELECT label, n FROM (SELECT l.label, count(*) AS n FROM report_labels l" + f.labelWhere +
         " AND " + short_rows +
         " GROUP BY l.label UNION ALL SELECT l.label, count(*) FROM report_labels l" +
         f.labelWhere + " AND NOT (" + short_rows + ") GROUP BY l.label) c" +
         facetOrder(kFacetLimit);
}

// What one statement of putMissing carries at most, besides its last report: a
// parameter may not pass 1 GiB, and the server holds a statement's whole input.
constexpr std::size_t kMaxStatementBytes = 16 * 1024 * 1024;

// PostgreSQL takes neither NUL bytes nor invalid UTF-8 in text: each such byte becomes
// U+FFFD, as the JSON intake does for invalid bytes.
std::string validText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != 0 && c < 0x80) {
      out.push_back(s[i++]);
    } else if (std::size_t n = utf8SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::vector<param> params(const std::vector<sqlValue>& values) {
  std::vector<param> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    out.emplace_back(v.isNumber ? std::to_string(v.number) : validText(v.text));
  }
  return out;
}

struct rowAt {
  const rows& r;
  int row;
  std::string_view text(int i) const { return r.text(row, i); }
  int64_t integer(int i) const { return r.integer(row, i); }
  bool isNull(int i) const { return r.isNull(row, i); }
};

const sqlDialect& dialect() {
  static const sqlDialect kDialect{
      .placeholder = [](std::size_t n) { return "$" + std::to_string(n); },
      .textMatch =
          [](const std::vector<std::string>& terms, std::size_t first,
             std::vector<sqlValue>& values) {
            // Each term is a phrase of its words; all must match.
            std::string out = "(";
            for (std::size_t i = 0; i < terms.size(); ++i) {
              if (i) out.append(" AND ");
              values.push_back(textValue(terms[i]));
              out.append("r.words @@ phraseto_tsquery('simple', $" + std::to_string(first + i) +
                         ")");
            }
            return out + ")";
          },
  };
  return kDialect;
}

class postgresStore final : public store {
 public:
  postgresStore(std::string url, std::unique_ptr<connection> writer)
      : url_(std::move(url)), writer_(std::move(writer)) {}

  Status migrate() {
    return inTransaction([&]() -> Status {
      if (auto st = writer_->exec(kMigrationLock); !st) return fail(st.error());
      if (auto st =
              writer_->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
          !st) {
        return fail(st.error());
      }
      auto version = writer_->exec("SELECT max(version) FROM schema_version");
      if (!version) return fail(version.error());
      int64_t current = version->isNull(0, 0) ? 0 : version->integer(0, 0);
      if (current > kSchemaVersion) {
        return fail("schema version " + std::to_string(current) + " is newer than this release's " +
                    std::to_string(kSchemaVersion));
      }
      for (int64_t v = current; v < kSchemaVersion; ++v) {
        if (auto st = writer_->execScript(kMigrations[v]); !st) return st;
      }
      if (current == kSchemaVersion) return {};
      if (auto st = writer_->exec("DELETE FROM schema_version"); !st) return fail(st.error());
      auto set = writer_->exec("INSERT INTO schema_version (version) VALUES ($1)",
                               {std::to_string(kSchemaVersion)});
      if (!set) return fail(set.error());
      return {};
    });
  }

  Status batch(const std::function<Status()>& body) override {
    std::lock_guard lock(write_mutex_);
    return inTransaction(body);
  }

  Status put(const record& r) override {
    std::lock_guard lock(write_mutex_);
    return inTransaction([&]() -> Status {
      auto inserted = writer_->exec(
          insertReport(
              "DO UPDATE SET received = excluded.received, "
              "app = excluded.app, version = excluded.version, user_agent = excluded.user_agent, "
              "text = excluded.text, labels = excluded.labels, details = excluded.details, "
              "logs = excluded.logs, files = excluded.files, log_errors = excluded.log_errors, "
              "file_errors = excluded.file_errors, n_logs = excluded.n_logs, "
              "n_files = excluded.n_files, size = excluded.size, words = excluded.words, "
              "has_failures = CASE WHEN excluded.has_failures = 1 OR reports.failed_steps <> '' "
              "THEN 1 ELSE 0 END"),
          params(insertValues(r)));
      if (!inserted) return fail(inserted.error());
      std::string rid(inserted->text(0, 0));
      for (std::string_view sql : {"DELETE FROM report_labels WHERE rid = $1",
                                   "DELETE FROM report_details WHERE rid = $1"}) {
        if (auto st = writer_->exec(sql, {rid}); !st) return fail(st.error());
      }
      return addChildren({{rid, &r}});
    });
  }

  Result<int64_t> putMissing(std::span<const record> batch) override {
    std::lock_guard lock(write_mutex_);
    int64_t added = 0;
    auto st = inTransaction([&]() -> Status {
      for (std::size_t next = 0; next < batch.size();) {
        auto part = putMissingPart(batch, next);
        if (!part) return fail(part.error());
        added += *part;
      }
      return {};
    });
    if (!st) return fail(st.error());
    return added;
  }

  Status setForwarding(std::string_view id, const std::optional<std::string>& issue_url,
                       const std::vector<std::string>& failed_steps) override {
    std::lock_guard lock(write_mutex_);
    param url;
    if (issue_url) url = validText(*issue_url);
    auto st = writer_->exec(
        "UPDATE reports SET issue_url = $2, failed_steps = $3, has_failures = CASE WHEN $3 <> '' "
        "OR log_errors <> '' OR file_errors <> '' THEN 1 ELSE 0 END WHERE id = $1",
        {validText(id), url, validText(joinList(failed_steps))});
    if (!st) return fail(st.error());
    return {};
  }

  Status remove(std::string_view id) override {
    std::lock_guard lock(write_mutex_);
    // The labels and details go with the row (ON DELETE CASCADE).
    auto st = writer_->exec("DELETE FROM reports WHERE id = $1", {validText(id)});
    if (!st) return fail(st.error());
    return {};
  }

  Result<std::vector<std::string>> days() override {
    std::vector<std::string> out;
    std::string after;
    for (;;) {
      auto next =
          read("SELECT left(id, 10) FROM reports WHERE id > $1 ORDER BY id LIMIT 1", {after});
      if (!next) return fail(next.error());
      if (next->count() == 0) return out;
      out.emplace_back(next->text(0, 0));
      after = out.back() + "0";  // past every ID of that day
    }
  }

  Result<std::vector<std::string>> idsOfDay(std::string_view day) override {
    auto found = read("SELECT id FROM reports WHERE id > $1 AND id < $2 ORDER BY id",
                      {std::string(day) + "/", std::string(day) + "0"});
    if (!found) return fail(found.error());
    std::vector<std::string> out;
    for (int i = 0; i < found->count(); ++i) out.emplace_back(found->text(i, 0));
    return out;
  }

  Result<page> search(const query& q) override {
    sqlFilter f = buildFilter(q, dialect(), true);
    auto found =
        read("SELECT " + std::string(kListColumns) + " FROM reports r" + f.where +
                 " ORDER BY r.received DESC, r.id DESC LIMIT " + std::to_string(q.Limit + 1),
             params(f.values));
    if (!found) return fail(found.error());
    page out;
    for (int i = 0; i < found->count(); ++i) {
      if (out.Reports.size() == static_cast<std::size_t>(q.Limit)) {
        out.NextCursor = encodeCursor(out.Reports.back().ID);
        break;
      }
      out.Reports.push_back(readRecord(rowAt{*found, i}));
    }
    return out;
  }

  Result<facets> facetCounts(const query& q) override {
    sqlFilter f = buildFilter(q, dialect(), false);
    if (f.where.empty()) return all_facets_.get([&] { return computeFacets(f); });
    return computeFacets(f);
  }

  Result<facets> computeFacets(const sqlFilter& f) {
    std::vector<param> values = params(f.values);
    facets out;
    auto run = [&](const std::string& sql, std::vector<facetCount>& into) -> Status {
      auto found = read(sql, values);
      if (!found) return fail(found.error());
      for (int i = 0; i < found->count(); ++i) {
        into.push_back({std::string(found->text(i, 0)), found->integer(i, 1)});
      }
      return {};
    };
    std::vector<facetCount>* into[] = {&out.App, &out.Version, &out.Label};
    std::vector<std::string> sql = facetQueries(f, kFacetLimit);
    if (!f.labelWhere.empty()) sql[2] = labelFacetOfOneApp(f);
    for (std::size_t i = 0; i < sql.size(); ++i) {
      if (auto s = run(sql[i], *into[i]); !s) return fail(s.error());
    }
    return out;
  }

  Result<std::optional<record>> get(std::string_view id) override {
    auto found = read("SELECT " + std::string(kReadColumns) + " FROM reports r WHERE r.id = $1",
                      {validText(id)});
    if (!found) return fail(found.error());
    if (found->count() == 0) return std::optional<record>{};
    return std::optional<record>{readRecord(rowAt{*found, 0})};
  }

  Result<int64_t> count() override {
    auto found = read("SELECT count(*) FROM reports", {});
    if (!found) return fail(found.error());
    return found->integer(0, 0);
  }

 private:
  Status inTransaction(const std::function<Status()>& body) {
    if (depth_ > 0) return body();
    if (auto st = writer_->exec("BEGIN"); !st) return fail(st.error());
    ++depth_;
    Status st = body();
    --depth_;
    if (!st) {
      (void)writer_->exec("ROLLBACK");
      return st;
    }
    if (auto c = writer_->exec("COMMIT"); !c) return fail(c.error());
    return {};
  }

  // Inserts the reports of batch from next on, as many as kMaxStatementBytes of values
  // allow (at least one), in one statement with their labels and details in two more;
  // advances next past them and yields how many were new.
  Result<int64_t> putMissingPart(std::span<const record> batch, std::size_t& next) {
    // Column by column: one array of every report's values per column.
    std::vector<std::vector<std::string>> columns(insertValues(record{}).size());
    std::map<std::string_view, const record*> by_id;
    for (std::size_t bytes = 0;
         next < batch.size() && (by_id.empty() || bytes < kMaxStatementBytes); ++next) {
      const record& r = batch[next];
      std::vector<sqlValue> values = insertValues(r);
      for (std::size_t i = 0; i < values.size(); ++i) {
        columns[i].push_back(values[i].isNumber ? std::to_string(values[i].number)
                                                : validText(values[i].text));
        bytes += columns[i].back().size();
      }
      by_id.emplace(r.ID, &r);
    }
    std::vector<param> arrays;
    arrays.reserve(columns.size());
    for (const auto& c : columns) arrays.emplace_back(postgres::arrayOf(c));
    // Reports indexed already, perhaps by another instance, come back as no row.
    auto inserted = writer_->exec(insertReports(), arrays);
    if (!inserted) return fail(inserted.error());
    std::vector<std::pair<std::string, const record*>> rows;
    for (int i = 0; i < inserted->count(); ++i) {
      // IDs went in as validText(ID); report IDs are ASCII, so the same text.
      auto r = by_id.find(inserted->text(i, 1));
      if (r != by_id.end()) rows.emplace_back(std::string(inserted->text(i, 0)), r->second);
    }
    if (auto st = addChildren(rows); !st) return fail(st.error());
    return static_cast<int64_t>(rows.size());
  }

  // The label and detail rows of reports (each with its row's rid), two statements
  // for all of them.
  Status addChildren(const std::vector<std::pair<std::string, const record*>>& reports) {
    std::vector<std::string> labels, label_rids, label_apps, keys, values, detail_rids;
    for (const auto& [rid, r] : reports) {
      for (const auto& l : r->Labels) {
        labels.push_back(validText(l));
        label_rids.push_back(rid);
        label_apps.push_back(validText(r->AppName));
      }
      for (const auto& [k, v] : r->Data) {
        keys.push_back(validText(k));
        values.push_back(validText(v));
        detail_rids.push_back(rid);
      }
    }
    if (!labels.empty()) {
      auto st = writer_->exec(
          "INSERT INTO report_labels (label, rid, app) "
          "SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[])",
          {postgres::arrayOf(labels), postgres::arrayOf(label_rids),
           postgres::arrayOf(label_apps)});
      if (!st) return fail(st.error());
    }
    if (!keys.empty()) {
      auto st = writer_->exec(
          "INSERT INTO report_details (key, value, rid) "
          "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[])",
          {postgres::arrayOf(keys), postgres::arrayOf(values), postgres::arrayOf(detail_rids)});
      if (!st) return fail(st.error());
    }
    return {};
  }

  // Runs a read on a pooled connection; a connection that broke is not kept.
  Result<rows> read(const std::string& sql, const std::vector<param>& values) {
    std::unique_ptr<connection> c;
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!c) {
      auto opened = connection::open(url_);
      if (!opened) return fail(opened.error());
      c = std::move(*opened);
    }
    auto out = c->exec(sql, values);
    if (c->ok()) {
      std::lock_guard lock(pool_mutex_);
      if (idle_.size() < 8) idle_.push_back(std::move(c));
    }
    return out;
  }

  std::string url_;
  std::recursive_mutex write_mutex_;  // batch() holds it across its calls
  int depth_ = 0;                     // transactions open: only the outer one commits
  std::unique_ptr<connection> writer_;
  std::mutex pool_mutex_;
  allFacets all_facets_;
  std::vector<std::unique_ptr<connection>> idle_;
};

}  // namespace

Result<std::unique_ptr<store>> openPostgresStore(const std::string& url) {
  auto c = connection::open(url);
  if (!c) return fail("connect " + displayName(url) + ": " + c.error().text);
  auto s = std::make_unique<postgresStore>(url, std::move(*c));
  if (auto st = s->migrate(); !st) {
    return fail("migrate " + displayName(url) + ": " + st.error().text);
  }
  return std::unique_ptr<store>(std::move(s));
}

}  // namespace bugdrop::index
