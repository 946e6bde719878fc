// The SQLite backend: one file, FTS5 for the text, a writer connection used by the
// indexer and a small pool of reader connections for the request threads (WAL lets
// them read while the writer writes).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "index/sql_filter.h"
#include "index/store.h"
#include "platform/sqlite/sqlite.h"

namespace bugdrop::index {
namespace {

using sqlite::database;
using sqlite::statement;

constexpr std::string_view kSchemaTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";

// Migration n brings schema n-1 to n; index 0 creates the first schema.
constexpr std::string_view kMigrations[] = {
    R"sql(
CREATE TABLE reports (
  rid INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  received INTEGER NOT NULL,
  app TEXT NOT NULL,
  version TEXT NOT NULL,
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
  size INTEGER NOT NULL,
  issue_url TEXT,
  failed_steps TEXT NOT NULL DEFAULT '',
  has_failures INTEGER NOT NULL
);
CREATE INDEX reports_time ON reports (received DESC, id DESC);
CREATE INDEX reports_app ON reports (app, received DESC, id DESC);
CREATE INDEX reports_version ON reports (version);
CREATE TABLE report_labels (
  label TEXT NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY (label, rid)) WITHOUT ROWID;
CREATE INDEX report_labels_rid ON report_labels (rid);
CREATE TABLE report_details (
  key TEXT NOT NULL, value TEXT NOT NULL, rid INTEGER NOT NULL,
  PRIMARY KEY (key, value, rid)) WITHOUT ROWID;
CREATE INDEX report_details_rid ON report_details (rid);
CREATE VIRTUAL TABLE report_text USING fts5 (text, details, tokenize = 'unicode61');
)sql",
    // 2: the facets of one app's reports count versions from the index alone.
    "CREATE INDEX reports_app_version ON reports (app, version);",
    // 3: label rows carry their report's app, so the labels of one app are counted
    // from an index instead of a join over that app's reports. The table is rebuilt
    // rather than updated in place: one pass, not a rewrite of every row.
    R"sql(
CREATE TABLE report_labels_3 (
  label TEXT NOT NULL, rid INTEGER NOT NULL, app TEXT NOT NULL,
  PRIMARY KEY (label, rid)) WITHOUT ROWID;
INSERT INTO report_labels_3 (label, rid, app)
  SELECT l.label, l.rid, r.app FROM report_labels l JOIN reports r ON r.rid = l.rid;
DROP TABLE report_labels;
ALTER TABLE report_labels_3 RENAME TO report_labels;
CREATE INDEX report_labels_rid ON report_labels (rid);
CREATE INDEX report_labels_app ON report_labels (app, label);
)sql",
    // 4: the text index holds no copy of what it indexes (the user text is in reports,
    // the detail values too), nor the per-row token counts that only ranking reads:
    // one B-tree write per report instead of three, and a third less to write.
    R"sql(
CREATE VIRTUAL TABLE report_text_4 USING fts5 (
  text, details, content = '', columnsize = 0, tokenize = 'unicode61');
INSERT INTO report_text_4 (rowid, text, details) SELECT rowid, text, details FROM report_text;
DROP TABLE report_text;
ALTER TABLE report_text_4 RENAME TO report_text;
)sql",
    // 5: a report's label and detail rows are deleted by their whole keys, read from
    // its row's labels and details columns, so nothing looks them up by report: two
    // B-tree writes fewer for every label and every detail of a new report.
    "DROP INDEX IF EXISTS report_labels_rid; DROP INDEX IF EXISTS report_details_rid;",
};

// A connection of the index: LIKE (the version prefix) compares case-sensitively, as
// version texts are exact. new_page_size as database::open takes it.
Result<std::unique_ptr<database>> connect(const std::string& path, int new_page_size = 0) {
  auto db = database::open(path, new_page_size);
  if (!db) return db;
  // Reads go through a memory map and a 16 MiB page cache: a full-text term of a large
  // index spans megabytes that SQLite would otherwise copy and decode on every search.
  if (auto st = (*db)->exec("PRAGMA case_sensitive_like = ON; PRAGMA mmap_size = 1073741824; "
                            "PRAGMA cache_size = -16384");
      !st) {
    return fail(st.error());
  }
  return db;
}

// Reads the current row of a statement by column, as readRecord wants it.
struct rowOf {
  const statement& s;
  std::string_view text(int i) const { return s.text(i); }
  int64_t integer(int i) const { return s.integer(i); }
  bool isNull(int i) const { return s.isNull(i); }
};

record readRow(const statement& s) { return readRecord(rowOf{s}); }

void bindAll(statement& s, const std::vector<sqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    int n = static_cast<int>(i + 1);
    if (values[i].isNumber) {
      s.bind(n, values[i].number);
    } else {
      s.bind(n, values[i].text);
    }
  }
}

// Each term becomes an FTS5 string (a phrase of its tokens); strings side by side must
// all match.
std::string ftsExpression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (char c : term) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

const sqlDialect& dialect() {
  static const sqlDialect kDialect{
      .placeholder = [](std::size_t n) { return "?" + std::to_string(n); },
      .textMatch =
          [](const std::vector<std::string>& terms, std::size_t first,
             std::vector<sqlValue>& values) {
            values.push_back(textValue(ftsExpression(terms)));
            return "r.rid IN (SELECT rowid FROM report_text WHERE report_text MATCH ?" +
                   std::to_string(first) + ")";
          },
  };
  return kDialect;
}

class sqliteStore final : public store {
 public:
  sqliteStore(std::string path, std::unique_ptr<database> writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}

  Status migrate() {
    database& db = *writer_;
    if (auto st = db.exec(kSchemaTable); !st) return st;
    // IMMEDIATE: two processes starting at once migrate one after the other.
    if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return st;
    auto done = [&](Status st) {
      (void)db.exec(st ? "COMMIT" : "ROLLBACK");
      return st;
    };
    int64_t current = 0;
    {
      auto version = db.prepare("SELECT max(version) FROM schema_version");
      if (!version) return done(fail(version.error()));
      auto row = version->step();
      if (!row) return done(fail(row.error()));
      if (!version->isNull(0)) current = version->integer(0);
    }
    if (current > kSchemaVersion) {
      return done(fail("schema version " + std::to_string(current) +
                       " is newer than this release's " + std::to_string(kSchemaVersion)));
    }
    for (int64_t v = current; v < kSchemaVersion; ++v) {
      if (auto st = db.exec(kMigrations[v]); !st) return done(st);
    }
    if (current != kSchemaVersion) {
      if (auto st = db.exec("DELETE FROM schema_version"); !st) return done(st);
      auto set = db.prepare("INSERT INTO schema_version (version) VALUES (?1)");
      if (!set) return done(fail(set.error()));
      set->bind(1, kSchemaVersion);
      if (auto st = set->run(); !st) return done(st);
    }
    return done({});
  }

  Status batch(const std::function<Status()>& body) override {
    std::lock_guard lock(write_mutex_);
    return inTransaction(body);
  }

  Status put(const record& r) override {
    std::lock_guard lock(write_mutex_);
    return inTransaction([&]() -> Status {
      // Nearly every report is new: one insert, and the ID's lookup only when it is not.
      auto added = insertNew(r);
      if (!added) return fail(added.error());
      if (*added) return addChildren(**added, r);
      auto existing = ridOf(r.ID);
      if (!existing) return fail(existing.error());
      if (*existing) {
        if (auto st = dropChildren(**existing); !st) return st;
      }
      auto st = writer_->cached(
          "INSERT INTO reports (" + std::string(kReportColumns) +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
          "ON CONFLICT (id) DO UPDATE SET received = excluded.received, app = excluded.app, "
          "version = excluded.version, user_agent = excluded.user_agent, text = excluded.text, "
          "labels = excluded.labels, details = excluded.details, logs = excluded.logs, "
          "files = excluded.files, log_errors = excluded.log_errors, "
          "file_errors = excluded.file_errors, n_logs = excluded.n_logs, "
          "n_files = excluded.n_files, size = excluded.size, "
          "has_failures = excluded.has_failures OR failed_steps <> '' RETURNING rid");
      if (!st) return fail(st.error());
      bindRecord(*st, r);
      auto row = (*st)->step();
      if (!row) return fail(row.error());
      int64_t rid = (*st)->integer(0);
      if (auto s = (*st)->run(); !s) return s;
      return addChildren(rid, r);
    });
  }

  Result<int64_t> putMissing(std::span<const record> batch) override {
    std::lock_guard lock(write_mutex_);
    int64_t added = 0;
    auto st = inTransaction([&]() -> Status {
      for (const record& r : batch) {
        auto rid = insertNew(r);
        if (!rid) return fail(rid.error());
        if (!*rid) continue;  // indexed already
        if (auto s = addChildren(**rid, r); !s) return s;
        ++added;
      }
      return {};
    });
    if (!st) return fail(st.error());
    return added;
  }

  Status setForwarding(std::string_view id, const std::optional<std::string>& issue_url,
                       const std::vector<std::string>& failed_steps) override {
    std::lock_guard lock(write_mutex_);
    // Most reports go out without an issue and without a failure, which their row says
    // already: such a row is only read, not written again.
    auto st = writer_->cached(
        "UPDATE reports SET issue_url = ?2, failed_steps = ?3, "
        "has_failures = (?3 <> '' OR log_errors <> '' OR file_errors <> '') "
        "WHERE id = ?1 AND (issue_url IS NOT ?2 OR failed_steps <> ?3)");
    if (!st) return fail(st.error());
    (*st)->bind(1, id);
    if (issue_url) {
      (*st)->bind(2, *issue_url);
    } else {
      (*st)->bindNull(2);
    }
    (*st)->bind(3, joinList(failed_steps));
    return (*st)->run();
  }

  Status remove(std::string_view id) override {
    std::lock_guard lock(write_mutex_);
    return inTransaction([&]() -> Status {
      auto rid = ridOf(id);
      if (!rid) return fail(rid.error());
      if (!*rid) return {};
      if (auto st = dropChildren(**rid); !st) return st;
      auto del = writer_->cached("DELETE FROM reports WHERE rid = ?1");
      if (!del) return fail(del.error());
      (*del)->bind(1, **rid);
      return (*del)->run();
    });
  }

  Result<std::vector<std::string>> days() override {
    // One seek per day instead of a scan of every ID: jump past each day found.
    auto db = acquire();
    if (!db) return fail(db.error());
    auto st =
        (*db)->prepare("SELECT substr(id, 1, 10) FROM reports WHERE id > ?1 ORDER BY id LIMIT 1");
    if (!st) return fail(st.error());
    std::vector<std::string> out;
    std::string after;
    for (;;) {
      st->reset();
      st->bind(1, after);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.emplace_back(st->text(0));
      after = out.back() + "0";  // '0' sorts after '/', so past every ID of that day
    }
    release(std::move(*db));
    return out;
  }

  Result<std::vector<std::string>> idsOfDay(std::string_view day) override {
    auto db = acquire();
    if (!db) return fail(db.error());
    auto st = (*db)->prepare("SELECT id FROM reports WHERE id > ?1 AND id < ?2 ORDER BY id");
    if (!st) return fail(st.error());
    st->bind(1, std::string(day) + "/");
    st->bind(2, std::string(day) + "0");
    std::vector<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.emplace_back(st->text(0));
    }
    release(std::move(*db));
    return out;
  }

  Result<page> search(const query& q) override {
    sqlFilter f = buildFilter(q, dialect(), true);
    std::string sql = "SELECT " + std::string(kListColumns) + " FROM reports r" + f.where +
                      " ORDER BY r.received DESC, r.id DESC LIMIT " + std::to_string(q.Limit + 1);
    auto db = acquire();
    if (!db) return fail(db.error());
    auto st = (*db)->prepare(sql);
    if (!st) return fail(st.error());
    bindAll(*st, f.values);
    page out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (out.Reports.size() == static_cast<std::size_t>(q.Limit)) {
        out.NextCursor = encodeCursor(out.Reports.back().ID);
        break;
      }
      out.Reports.push_back(readRow(*st));
    }
    release(std::move(*db));
    return out;
  }

  Result<facets> facetCounts(const query& q) override {
    sqlFilter f = buildFilter(q, dialect(), false);
    if (f.where.empty()) return all_facets_.get([&] { return computeFacets(f); });
    return computeFacets(f);
  }

  Result<facets> computeFacets(const sqlFilter& f) {
    auto db = acquire();
    if (!db) return fail(db.error());
    facets out;
    auto run = [&](const std::string& sql, std::vector<facetCount>& into) -> Status {
      auto st = (*db)->prepare(sql);
      if (!st) return fail(st.error());
      bindAll(*st, f.values);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        into.push_back({std::string(st->text(0)), st->integer(1)});
      }
    };
    std::vector<facetCount>* into[] = {&out.App, &out.Version, &out.Label};
    std::vector<std::string> sql = facetQueries(f, kFacetLimit);
    for (std::size_t i = 0; i < sql.size(); ++i) {
      if (auto s = run(sql[i], *into[i]); !s) return fail(s.error());
    }
    release(std::move(*db));
    return out;
  }

  Result<std::optional<record>> get(std::string_view id) override {
    auto db = acquire();
    if (!db) return fail(db.error());
    auto st =
        (*db)->prepare("SELECT " + std::string(kReadColumns) + " FROM reports r WHERE r.id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(row.error());
    std::optional<record> out;
    if (*row) out = readRow(*st);
    release(std::move(*db));
    return out;
  }

  Result<int64_t> count() override {
    auto db = acquire();
    if (!db) return fail(db.error());
    auto st = (*db)->prepare("SELECT count(*) FROM reports");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    int64_t n = st->integer(0);
    release(std::move(*db));
    return n;
  }

 private:
  Status inTransaction(const std::function<Status()>& body) {
    if (depth_ > 0) return body();
    if (auto st = writer_->exec("BEGIN IMMEDIATE"); !st) return st;
    ++depth_;
    Status st = body();
    if (st) st = writeText();
    --depth_;
    pending_text_.clear();
    if (!st) {
      (void)writer_->exec("ROLLBACK");
      return st;
    }
    return writer_->exec("COMMIT");
  }

  // The full-text rows of a transaction go in last, one after the other. FTS5 keeps
  // the terms of its new rows in memory until the commit, but writes them out as a
  // segment of their own whenever another statement opens a savepoint (the insert
  // into reports does): interleaved with the other tables, every report became a
  // segment, and merging those cost more than all the other tables' writes together.
  Status writeText() {
    if (pending_text_.empty()) return {};
    auto text =
        writer_->cached("INSERT INTO report_text (rowid, text, details) VALUES (?1, ?2, ?3)");
    if (!text) return fail(text.error());
    for (const auto& t : pending_text_) {
      (*text)->reset();
      (*text)->bind(1, t.rid);
      (*text)->bindView(2, t.text);
      (*text)->bindView(3, t.details);
      if (auto s = (*text)->run(); !s) return s;
    }
    return {};
  }

  // Adds r's row unless its ID is indexed; yields the new row's rid, or none. The rid
  // is the connection's last inserted one: RETURNING would gather its row in a table
  // of its own first, which cost about a third of the insert.
  Result<std::optional<int64_t>> insertNew(const record& r) {
    static const std::string kInsert =
        "INSERT INTO reports (" + std::string(kReportColumns) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
        "ON CONFLICT (id) DO NOTHING";
    auto insert = writer_->cached(kInsert);
    if (!insert) return fail(insert.error());
    bindRecord(*insert, r);
    if (auto s = (*insert)->run(); !s) return fail(s.error());
    if (writer_->changes() == 0) return std::optional<int64_t>{};
    return std::optional<int64_t>{writer_->lastInsertRowid()};
  }

  Result<std::optional<int64_t>> ridOf(std::string_view id) {
    auto st = writer_->cached("SELECT rid FROM reports WHERE id = ?1");
    if (!st) return fail(st.error());
    (*st)->bind(1, id);
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<int64_t>{};
    return std::optional<int64_t>{(*st)->integer(0)};
  }

  // Takes out everything indexed for rid but its row. The label and detail rows, and
  // the terms of the text index, which keeps no copy of a row's text, are found from
  // the texts the row holds: what was indexed exactly.
  Status dropChildren(int64_t rid) {
    auto row = writer_->cached("SELECT text, labels, details FROM reports WHERE rid = ?1");
    if (!row) return fail(row.error());
    (*row)->bind(1, rid);
    auto found = (*row)->step();
    if (!found) return fail(found.error());
    if (!*found) return {};
    std::string text((*row)->text(0));
    std::vector<std::string> labels = splitList((*row)->text(1));
    std::vector<std::string> pairs = splitList((*row)->text(2));
    (*row)->reset();

    auto label = writer_->cached("DELETE FROM report_labels WHERE label = ?1 AND rid = ?2");
    if (!label) return fail(label.error());
    for (const auto& l : labels) {
      (*label)->reset();
      (*label)->bind(1, l);
      (*label)->bind(2, rid);
      if (auto s = (*label)->run(); !s) return s;
    }
    auto detail =
        writer_->cached("DELETE FROM report_details WHERE key = ?1 AND value = ?2 AND rid = ?3");
    if (!detail) return fail(detail.error());
    std::map<std::string, std::string> data;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      (*detail)->reset();
      (*detail)->bind(1, pairs[i]);
      (*detail)->bind(2, pairs[i + 1]);
      (*detail)->bind(3, rid);
      if (auto s = (*detail)->run(); !s) return s;
      data[pairs[i]] = pairs[i + 1];
    }

    // Written in this transaction: not in the text index yet, only in the queue.
    if (std::erase_if(pending_text_, [&](const pendingText& t) { return t.rid == rid; }) > 0) {
      return {};
    }
    auto drop = writer_->cached(
        "INSERT INTO report_text (report_text, rowid, text, details) VALUES ('delete', ?1, ?2, "
        "?3)");
    if (!drop) return fail(drop.error());
    (*drop)->bind(1, rid);
    (*drop)->bind(2, text);
    (*drop)->bind(3, detailValues(data));
    return (*drop)->run();
  }

  Status addChildren(int64_t rid, const record& r) {
    auto label = writer_->cached(
        "INSERT INTO report_labels (label, rid, app) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING");
    if (!label) return fail(label.error());
    for (const auto& l : r.Labels) {
      (*label)->reset();
      (*label)->bindView(1, l);
      (*label)->bind(2, rid);
      (*label)->bindView(3, r.AppName);
      if (auto s = (*label)->run(); !s) return s;
    }
    auto detail =
        writer_->cached("INSERT INTO report_details (key, value, rid) VALUES (?1, ?2, ?3)");
    if (!detail) return fail(detail.error());
    for (const auto& [k, v] : r.Data) {
      (*detail)->reset();
      (*detail)->bindView(1, k);
      (*detail)->bindView(2, v);
      (*detail)->bind(3, rid);
      if (auto s = (*detail)->run(); !s) return s;
    }
    pending_text_.push_back({rid, r.UserText, detailValues(r.Data)});
    return {};
  }

  // The texts of r itself are bound without a copy (r outlives the statement's run);
  // the joined lists, made for the call, are copied.
  static void bindRecord(statement* st, const record& r) {
    int n = 0;
    eachReportValue(r, [&](auto v, bool lasting) {
      ++n;
      if constexpr (std::is_same_v<decltype(v), int64_t>) {
        st->bind(n, v);
      } else if (lasting) {
        st->bindView(n, v);
      } else {
        st->bind(n, v);
      }
    });
  }

  Result<std::unique_ptr<database>> acquire() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        auto db = std::move(idle_.back());
        idle_.pop_back();
        return db;
      }
    }
    return connect(path_);
  }

  // A connection that failed mid-query is simply dropped instead of coming back here.
  void release(std::unique_ptr<database> db) {
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < 8) idle_.push_back(std::move(db));
  }

  std::string path_;
  std::recursive_mutex write_mutex_;  // batch() holds it across its calls
  int depth_ = 0;                     // transactions open: only the outer one commits
  struct pendingText {
    int64_t rid;
    std::string text;
    std::string details;
  };
  std::vector<pendingText> pending_text_;  // this transaction's full-text rows, see writeText
  std::unique_ptr<database> writer_;
  std::mutex pool_mutex_;
  allFacets all_facets_;
  std::vector<std::unique_ptr<database>> idle_;
};

}  // namespace

Result<std::unique_ptr<store>> openSQLiteStore(const std::string& path) {
  // A new index gets pages of 16 KiB instead of 4: SQLite writes the WAL and checkpoints
  // page by page, two system calls per page and one more to copy it back, and a batch's
  // rows (a user text each) fill a quarter as many pages. Under a full intake load the
  // indexer then made about 0.3x the system calls per report, at about 0.8x the CPU
  // time. An index made with 4 KiB pages keeps them.
  auto db = connect(path, 16384);
  if (!db) return fail(db.error());
  int64_t page_size = 4096;
  {
    auto size = (*db)->prepare("PRAGMA page_size");
    if (!size) return fail("open " + path + ": " + size.error().text);
    auto row = size->step();
    if (!row) return fail("open " + path + ": " + row.error().text);
    if (*row && size->integer(0) > 0) page_size = size->integer(0);
  }
  // The indexer commits a batch every 50 ms under load; a checkpoint after every
  // 4 MiB of them wrote the same index pages back to the file (and synced it) again
  // and again. After 32 MiB, most pages of a checkpoint were changed by many batches.
  // Statement journals (the pages an insert changes, kept to undo that insert alone)
  // stay in memory: beyond 64 KiB SQLite wrote them to a temporary file page by page.
  const std::string pragmas =
      "PRAGMA wal_autocheckpoint = " + std::to_string(32 * 1024 * 1024 / page_size) +
      "; PRAGMA temp_store = MEMORY";
  if (auto st = (*db)->exec(pragmas); !st) {
    return fail("open " + path + ": " + st.error().text);
  }
  auto s = std::make_unique<sqliteStore>(path, std::move(*db));
  if (auto st = s->migrate(); !st) return fail("migrate " + path + ": " + st.error().text);
  return std::unique_ptr<store>(std::move(s));
}

}  // namespace bugdrop::index
