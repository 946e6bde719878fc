/*
 * Checks the SQLite report index by what its callers get back: searches, facet counts,
 * replacement, removal, migration of older schemas, and the indexer that fills the store from a
 * directory tree or a queue. Searches start as raw URL query strings that go through parseQuery
 * and end as lists of report IDs, so a failing case can come from the parser as well as from the
 * store. The fixture tests share five seeded reports, rebuilt in a new temporary directory for
 * each test. The migration tests make a current index, close it, rewrite it with plain SQL into an
 * older shape and version number, then reopen it through openSQLiteStore and query it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "index/indexer.h"
#include "index/sql_filter.h"
#include "index/store.h"
#include "platform/core/io.h"
#include "platform/gzip/gzip_writer.h"
#include "platform/sqlite/sqlite.h"

namespace bugdrop::index {
namespace {

struct tempDir {
  std::string path;
  tempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer that ends in them.
    std::string pattern = std::filesystem::temp_directory_path() / "bugdrop-index-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

// Builds a record whose received time is taken from its ID, so the two can't disagree and the ID
// must have the date/time-suffix form. For example, 2024-03-05/235959-EEEEEEEE counts as received
// at 23:59:59 on that day. Logs, files and failures stay empty until a test sets them.
record make(std::string id, std::string app, std::string version, std::vector<std::string> labels,
            std::string text) {
  record r;
  r.ID = std::move(id);
  // Reads r.ID because id has just been moved from; the Version detail below reads r.Version for
  // the same reason.
  r.Received = receivedFromID(r.ID).value();
  r.AppName = std::move(app);
  r.Version = std::move(version);
  r.Labels = std::move(labels);
  r.UserText = std::move(text);
  r.Data = {{"Version", r.Version}, {"OS", "Linux"}};
  return r;
}

// Keeps the order of the page, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> ids(const page& p) {
  std::vector<std::string> out;
  for (const auto& r : p.Reports) out.push_back(r.ID);
  return out;
}

class sqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openSQLiteStore(dir.path + "/index.sqlite");
    ASSERT_TRUE(s) << s.error().text;
    db = std::move(*s);
    // The data is chosen for its near misses: 1.40 beside 1.4.0 and 1.4.1, "crashed" beside
    // "crash", two reports received in the same second, a label holding both SQL wildcards, and a
    // text with letters outside ASCII. Changing a record here shifts expected results in several
    // tests.
    std::vector<record> rs = {
        make("2024-03-01/100000-AAAAAAAA", "my-app", "1.4.0", {"ui"}, "Crash on save in editor"),
        make("2024-03-02/100000-BBBBBBBB", "my-app", "1.4.1", {"ui", "crash"}, "Saving hangs"),
        make("2024-03-03/100000-CCCCCCCC", "my-app", "1.5.0", {"crash"}, "crash ON SAVE again"),
        make("2024-03-03/100000-DDDDDDDD", "other", "1.40", {}, "on the save screen it crashed"),
        make("2024-03-05/235959-EEEEEEEE", "other", "2.0", {"100%_done"}, "Ünïcode text"),
    };
    // Logs, files, a failed log upload and a different OS go to one report apiece, so that the
    // has= and detail.OS filters can tell them apart.
    rs[1].Logs = {"console.log.gz"};
    rs[2].Files = {"screen.png"};
    rs[3].LogErrors = {"log upload failed"};
    rs[4].Data["OS"] = "Mac";
    for (const auto& r : rs) ASSERT_TRUE(db->put(r));
    // The issue link is set separately from put and makes this report the only match for
    // has=issue.
    ASSERT_TRUE(db->setForwarding("2024-03-02/100000-BBBBBBBB", "https://git.example/1", {}));
  }

  // A query that fails to parse or run is recorded as a test failure besides giving an empty list,
  // so a case that expects no matches can't pass because of an error. The streamed p.error() is
  // evaluated only when the check fails.
  std::vector<std::string> find(std::string_view raw) {
    auto q = parseQuery(raw);
    EXPECT_TRUE(q) << raw;
    if (!q) return {};
    auto p = db->search(*q);
    EXPECT_TRUE(p) << raw << ": " << p.error().text;
    return p ? ids(*p) : std::vector<std::string>{};
  }

  // Members are destroyed in reverse order, so dir must stand before db: the store is closed first
  // and its directory removed afterwards.
  tempDir dir;
  std::unique_ptr<store> db;
};

TEST_F(sqliteStoreTest, FiltersSelectTheRightReportsNewestFirst) {
  const std::string A = "2024-03-01/100000-AAAAAAAA", B = "2024-03-02/100000-BBBBBBBB",
                    C = "2024-03-03/100000-CCCCCCCC", D = "2024-03-03/100000-DDDDDDDD",
                    E = "2024-03-05/235959-EEEEEEEE";
  // In the version cases the star is a plain prefix match: 1.4* also takes 1.40, while 1.4.*
  // requires the second dot and leaves it out. Both time limits are inclusive, to the second. A
  // bare date as until covers the whole day, so until=2024-03-03 keeps the two reports of 10:00
  // that day. Repeated labels must all be present on a report.
  struct {
    std::string_view raw;
    // For the text cases, B has the label crash yet q=crash doesn't find it: labels aren't part of
    // the searched text, but detail values are. A lone quote sets no condition and returns
    // everything, whereas punctuation that starts with a minus sign matches nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"", {E, D, C, B, A}},
      {"q=crash", {C, A}},  // "crashed" is another word
      {"q=CRASH+save", {C, A}},
      {"q=%22crash+on+save%22", {C, A}},
      {"q=%22on+save%22+editor", {A}},
      {"q=linux", {D, C, B, A}},  // detail values are text too
      {"q=%C3%BCn%C3%AFcode", {E}},
      {"q=%22", {E, D, C, B, A}},
      {"q=-%2A%22%28", {}},
      {"app=my-app", {C, B, A}},
      {"app=my", {}},
      {"version=1.4.0", {A}},
      {"version=1.4*", {B, A, D}},
      {"version=1.4.*", {B, A}},
      {"version=1.*", {D, C, B, A}},
      {"version=*", {E, D, C, B, A}},
      {"label=crash", {C, B}},
      {"label=crash&label=ui", {B}},
      {"label=100%25_done", {E}},
      {"label=100%25", {}},
      {"detail.OS=Mac", {E}},
      {"detail.OS=Linux&app=other", {D}},
      {"detail.Missing=x", {}},
      {"since=2024-03-03", {E, D, C}},
      {"until=2024-03-03", {D, C, B, A}},
      {"since=2024-03-05T23:59:59Z", {E}},
      {"until=2024-03-05T23:59:58Z", {D, C, B, A}},
      {"since=2024-03-02&until=2024-03-03T10:00:00Z", {D, C, B}},
      {"has=logs", {B}},
      {"has=files", {C}},
      {"has=issue", {B}},
      {"has=failures", {D}},
      {"has=logs&has=files", {}},
  };
  for (const auto& c : cases) {
    auto got = find(c.raw);
    // Ties on the received time are ordered by ID, descending, like everything else.
    std::vector<std::string> want = c.want;
    // The IDs start with date and time, so descending string order is newest first. The table can
    // then list matches in another order: B, A, D for version=1.4* becomes D, B, A before the
    // comparison.
    std::sort(want.begin(), want.end(), std::greater<>());
    EXPECT_EQ(got, want) << c.raw;
  }
}

// With two reports a page, the five come as E D, then C B, then A. D and C were received in the
// same second and fall on either side of a page break, so a cursor that held the time alone would
// skip or repeat one of them.
TEST_F(sqliteStoreTest, PagesFollowTheCursorWithoutGapsOrRepeats) {
  std::vector<std::string> seen;
  std::string raw = "limit=2";
  // Three pages are enough; the bound of ten keeps a cursor that never runs out from looping for
  // ever.
  for (int pages = 0; pages < 10; ++pages) {
    auto q = parseQuery(raw);
    ASSERT_TRUE(q);
    auto p = db->search(*q);
    ASSERT_TRUE(p);
    for (auto& id : ids(*p)) seen.push_back(id);
    if (!p->NextCursor) break;
    // The cursor goes into the query string without escaping, so it has to consist of characters
    // that parseQuery reads back unchanged.
    raw = "limit=2&cursor=" + *p->NextCursor;
  }
  EXPECT_EQ(seen, find("limit=500"));
  // Without the size check, two empty lists would compare equal and pass.
  EXPECT_EQ(seen.size(), 5u);
}

// The labels of the matches as "value:count", most frequent first.
std::vector<std::string> labelFacet(store& db, std::string_view raw) {
  // Takes the store as an argument because the migration tests, which run without the fixture, use
  // it too.
  auto q = parseQuery(raw);
  EXPECT_TRUE(q) << raw;
  if (!q) return {};
  auto f = db.facetCounts(*q);
  EXPECT_TRUE(f) << raw << ": " << f.error().text;
  std::vector<std::string> out;
  if (f) {
    for (const auto& c : f->Label) out.push_back(c.Value + ":" + std::to_string(c.Count));
  }
  return out;
}

TEST_F(sqliteStoreTest, FacetsCountTheMatches) {
  // This leaves B, C, D and E: two reports for each application, the label crash twice and the
  // other two labels once, and four different versions. Equal counts are ordered by value, which
  // puts my-app before other.
  auto q = parseQuery("since=2024-03-02");
  ASSERT_TRUE(q);
  auto f = db->facetCounts(*q);
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_EQ(f->App.size(), 2u);
  EXPECT_EQ(f->App[0].Value, "my-app");
  EXPECT_EQ(f->App[0].Count, 2);
  EXPECT_EQ(f->App[1].Value, "other");
  EXPECT_EQ(f->App[1].Count, 2);
  ASSERT_EQ(f->Label.size(), 3u);
  EXPECT_EQ(f->Label[0].Value, "crash");
  EXPECT_EQ(f->Label[0].Count, 2);
  EXPECT_EQ(f->Version.size(), 4u);
  // The application alone is counted from the label rows; with anything else, through
  // the reports: both must agree with the matches.
  struct {
    // Order counts here, since the lists are compared as they come. For my-app, A has ui, B has
    // both and C has crash, giving two of each, and the tie puts crash first.
    std::string_view raw;
    std::vector<std::string> want;
  } cases[] = {
      {"app=my-app", {"crash:2", "ui:2"}},
      {"app=other", {"100%_done:1"}},
      {"app=none", {}},
      {"app=my-app&version=1.4*", {"ui:2", "crash:1"}},
      {"", {"crash:2", "ui:2", "100%_done:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labelFacet(*db, c.raw), c.want) << c.raw;
}

TEST_F(sqliteStoreTest, PutReplacesButKeepsTheForwardingOutcome) {
  // Reuses the ID of B with every other field changed and no issue link, so a link found
  // afterwards can only have survived from the old row.
  auto r = make("2024-03-02/100000-BBBBBBBB", "renamed", "9", {"new"}, "new text");
  ASSERT_TRUE(db->put(r));
  auto got = db->get(r.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->AppName, "renamed");
  EXPECT_EQ((*got)->IssueURL, "https://git.example/1");
  EXPECT_EQ(find("label=ui").size(), 1u);  // the old labels went
  EXPECT_EQ(find("q=hangs").size(), 0u);   // and the old text
  EXPECT_EQ(find("q=new").size(), 1u);
  EXPECT_EQ(db->count().value(), 5);
  // Its labels are counted under its new application only.
  EXPECT_EQ(labelFacet(*db, "app=renamed"), (std::vector<std::string>{"new:1"}));
  // Both labels stood at 2 for my-app; B held one of each, and its move to another application
  // leaves 1.
  EXPECT_EQ(labelFacet(*db, "app=my-app"), (std::vector<std::string>{"crash:1", "ui:1"}));
  // An outcome without an issue or a failure still replaces one that had them.
  ASSERT_TRUE(db->setForwarding(r.ID, std::nullopt, {"slack"}));
  // has=failures covers failed log uploads as well as failed forwarding steps: D matches by its
  // log error, this report by the slack step.
  EXPECT_EQ(find("has=failures"), (std::vector<std::string>{"2024-03-03/100000-DDDDDDDD", r.ID}));
  // Clearing the outcome takes only this report out of the failures; D stays, because its log
  // error is part of the record itself.
  ASSERT_TRUE(db->setForwarding(r.ID, std::nullopt, {}));
  EXPECT_FALSE(db->get(r.ID).value()->IssueURL);
  EXPECT_EQ(find("has=issue").size(), 0u);
  EXPECT_EQ(find("has=failures"), (std::vector<std::string>{"2024-03-03/100000-DDDDDDDD"}));
}

TEST_F(sqliteStoreTest, ABatchIndexesTheLastTextOfEachReport) {
  // The texts share the word "words" and each has one word of its own, so a search shows both
  // which report is indexed and which of its texts.
  auto first = make("2024-03-06/100000-FFFFFFFF", "a", "1", {}, "first words");
  auto second = first;
  second.UserText = "second words";
  auto gone = make("2024-03-06/100001-GGGGGGGG", "a", "1", {}, "removed words");
  // Puts two reports, removes one of them and replaces the other, all in one transaction. Only the
  // final state may reach the text index: nothing of the removed report, and no "first" from the
  // text that was replaced.
  ASSERT_TRUE(db->batch([&]() -> Status {
    for (const auto& r : {first, gone}) {
      if (auto st = db->put(r); !st) return st;
    }
    // Removes a report that the same transaction added.
    if (auto st = db->remove(gone.ID); !st) return st;
    return db->put(second);
  }));
  const std::vector<std::string> only = {first.ID};
  EXPECT_EQ(find("q=words"), only);
  EXPECT_EQ(find("q=second"), only);
  EXPECT_EQ(find("q=first").size(), 0u);
  EXPECT_EQ(find("q=removed").size(), 0u);
  // A later transaction takes out what the batch wrote.
  auto third = first;
  third.UserText = "third";
  ASSERT_TRUE(db->put(third));
  EXPECT_EQ(find("q=words").size(), 0u);
  EXPECT_EQ(find("q=third"), only);
}

// An ID already in the index is left as it is, even if the new record differs, and the result
// counts only the rows added. Passing the same batch again is therefore harmless and returns 0.
TEST_F(sqliteStoreTest, PutMissingAddsOnlyWhatIsNotThere) {
  std::vector<record> batch = {
      make("2024-03-01/100000-AAAAAAAA", "changed", "", {}, "changed"),
      make("2024-03-06/100000-FFFFFFFF", "new", "", {"x"}, "fresh"),
  };
  auto added = db->putMissing(batch);
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(db->get("2024-03-01/100000-AAAAAAAA").value()->AppName, "my-app");
  EXPECT_EQ(find("label=x").size(), 1u);
  EXPECT_EQ(db->putMissing(batch).value(), 0);
}

TEST_F(sqliteStoreTest, RemoveAndDays) {
  // Days without reports are absent, such as 2024-03-04. Days and the IDs of a day come in
  // ascending order, the opposite of search.
  EXPECT_EQ(db->days().value(),
            (std::vector<std::string>{"2024-03-01", "2024-03-02", "2024-03-03", "2024-03-05"}));
  EXPECT_EQ(db->idsOfDay("2024-03-03").value(),
            (std::vector<std::string>{"2024-03-03/100000-CCCCCCCC", "2024-03-03/100000-DDDDDDDD"}));
  ASSERT_TRUE(db->remove("2024-03-03/100000-CCCCCCCC"));
  // Removing an ID that is no longer there succeeds, so callers can repeat a removal.
  ASSERT_TRUE(db->remove("2024-03-03/100000-CCCCCCCC"));
  EXPECT_FALSE(db->get("2024-03-03/100000-CCCCCCCC").value());
  EXPECT_EQ(find("label=crash"), (std::vector<std::string>{"2024-03-02/100000-BBBBBBBB"}));
  EXPECT_EQ(find("q=again").size(), 0u);
}

// Gives an index of this release the text index of schema 3, which kept a copy of the
// texts it indexed, holding the texts of rs.
void textIndexOfSchema3(sqlite::database& db, const std::vector<record>& rs) {
  // An fts5 table declared without a content option stores its own copy of each column, which is
  // the older shape wanted here. Setting the version back to 3 makes the next openSQLiteStore
  // migrate the file.
  ASSERT_TRUE(db.exec(R"sql(
DROP TABLE report_text;
CREATE VIRTUAL TABLE report_text USING fts5 (text, details, tokenize = 'unicode61');
UPDATE schema_version SET version = 3;
)sql"));
  for (const auto& r : rs) {
    // The rowid of a text entry has to equal the rid of its report, so it is selected by ID. If
    // the ID isn't in reports, the statement inserts nothing and still succeeds, so the reports
    // must be put first.
    auto st = db.prepare(
        "INSERT INTO report_text (rowid, text, details) "
        "SELECT rid, ?2, ?3 FROM reports WHERE id = ?1");
    ASSERT_TRUE(st);
    st->bind(1, r.ID);
    st->bind(2, r.UserText);
    st->bind(3, detailValues(r.Data));
    ASSERT_TRUE(st->run());
  }
}

TEST(sqliteStore, AnIndexOfSchema3KeepsItsTextSearchable) {
  tempDir dir;
  const std::string path = dir.path + "/index.sqlite";
  std::vector<record> rs = {
      make("2024-03-01/100000-AAAAAAAA", "a", "1", {}, "crash on save"),
      make("2024-03-02/100000-BBBBBBBB", "b", "2", {}, "hang on open"),
  };
  {
    auto s = openSQLiteStore(path);
    ASSERT_TRUE(s);
    for (const auto& r : rs) ASSERT_TRUE((*s)->put(r));
    // Destroys the store, and with it its connection, before the file is changed underneath it by
    // another one.
    s->reset();
    auto raw = sqlite::database::open(path);
    ASSERT_TRUE(raw);
    textIndexOfSchema3(**raw, rs);
  }
  auto s = openSQLiteStore(path);
  ASSERT_TRUE(s) << s.error().text;
  auto find = [&](std::string_view raw) {
    auto p = (*s)->search(parseQuery(raw).value());
    EXPECT_TRUE(p) << raw << ": " << p.error().text;
    return p ? ids(*p) : std::vector<std::string>{};
  };
  const std::vector<std::string> a = {rs[0].ID}, b = {rs[1].ID}, both = {rs[1].ID, rs[0].ID};
  EXPECT_EQ(find("q=save"), a);
  EXPECT_EQ(find("q=%22on+open%22"), b);
  EXPECT_EQ(find("q=linux"), both);  // a detail value
  // What the migration carried over comes out again exactly.
  auto changed = rs[0];
  // Without stored copies, FTS5 can drop an entry only when it is handed the old column values
  // again. Had the migration indexed anything different from what the store later reads back,
  // "save", "open" or "linux" would still be found below.
  changed.UserText = "frozen";
  changed.Data["OS"] = "Mac";
  ASSERT_TRUE((*s)->put(changed));
  ASSERT_TRUE((*s)->remove(rs[1].ID));
  EXPECT_EQ(find("q=save").size(), 0u);
  EXPECT_EQ(find("q=open").size(), 0u);
  EXPECT_EQ(find("q=linux").size(), 0u);
  // One word comes from the user text and the other from a detail value, so the words of a query
  // may match in different columns.
  EXPECT_EQ(find("q=frozen+mac"), a);
  auto raw = sqlite::database::open(path);
  ASSERT_TRUE(raw);
  // FTS5 names its backing tables after the virtual table. A _content table would hold the texts
  // and a _docsize table the sizes, and either would raise this count above 0.
  auto copies = (*raw)->prepare(
      "SELECT count(*) FROM sqlite_master WHERE name LIKE 'report_text%' AND "
      "name NOT IN ('report_text', 'report_text_data', 'report_text_idx', 'report_text_config')");
  ASSERT_TRUE(copies && copies->step().value());
  EXPECT_EQ(copies->integer(0), 0);  // no table of copied texts or sizes is left
}

// The indexes an index of this release holds, and their names in one.
const std::vector<std::string> kIndexesNow = {
    "report_labels_app", "reports_app", "reports_app_version", "reports_time", "reports_version"};

// Indexes that SQLite makes itself for PRIMARY KEY or UNIQUE have a null sql column and are left
// out. The names come sorted, so kIndexesNow must be kept in the same order.
std::vector<std::string> indexNames(sqlite::database& db) {
  auto st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  EXPECT_TRUE(st);
  std::vector<std::string> out;
  while (st && st->step().value_or(false)) out.emplace_back(st->text(0));
  return out;
}

int64_t pageSize(sqlite::database& db) {
  auto st = db.prepare("PRAGMA page_size");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st ? st->integer(0) : 0;
}

// Every label and detail row of the index, as "rid label" and "rid key=value".
std::vector<std::string> childRows(sqlite::database& db) {
  // The joins replace rid by the report ID and would silently drop rows whose report is gone, so
  // the last two selects list those as "orphan". A removal that forgets its child rows then shows
  // up in the comparison.
  auto st = db.prepare(
      "SELECT r.id || ' ' || l.label FROM report_labels l JOIN reports r USING (rid) UNION ALL "
      "SELECT r.id || ' ' || d.key || '=' || d.value FROM report_details d JOIN reports r "
      "USING (rid) UNION ALL "
      "SELECT 'orphan ' || rid FROM report_labels WHERE rid NOT IN (SELECT rid FROM reports) "
      "UNION ALL "
      "SELECT 'orphan ' || rid FROM report_details WHERE rid NOT IN (SELECT rid FROM reports) "
      "ORDER BY 1");
  EXPECT_TRUE(st);
  std::vector<std::string> out;
  while (st && st->step().value_or(false)) out.emplace_back(st->text(0));
  return out;
}

TEST(sqliteStore, AnIndexOfSchema4ReplacesAndRemovesReportsWhole) {
  tempDir dir;
  const std::string path = dir.path + "/index.sqlite";
  std::vector<record> rs = {
      make("2024-03-01/100000-AAAAAAAA", "a", "1", {"ui", "x"}, "crash on save"),
      make("2024-03-02/100000-BBBBBBBB", "b", "2", {"ui"}, "hang on open"),
  };
  rs[1].Data["Line"] = "one\ntwo\\three";  // the details column escapes these
  {
    // That release made its files with SQLite's pages of 4 KiB.
    auto made = sqlite::database::open(path);
    ASSERT_TRUE(made);
    made->reset();
    auto s = openSQLiteStore(path);
    ASSERT_TRUE(s);
    for (const auto& r : rs) ASSERT_TRUE((*s)->put(r));
    s->reset();
    // Schema 4 kept the label and detail rows of each report in indexes by report.
    auto raw = sqlite::database::open(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->exec(R"sql(
CREATE INDEX report_labels_rid ON report_labels (rid);
CREATE INDEX report_details_rid ON report_details (rid);
UPDATE schema_version SET version = 4;
)sql"));
  }
  auto s = openSQLiteStore(path);
  ASSERT_TRUE(s) << s.error().text;
  // This connection stays open beside the store and sees only what the store has committed.
  auto raw = sqlite::database::open(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(indexNames(**raw), kIndexesNow);
  auto find = [&](std::string_view q) {
    auto p = (*s)->search(parseQuery(q).value());
    EXPECT_TRUE(p) << q << ": " << p.error().text;
    return p ? ids(*p) : std::vector<std::string>{};
  };
  // Both reports have the label ui, and the word "save" narrows them to the first.
  EXPECT_EQ(find("label=ui&q=save"), (std::vector<std::string>{rs[0].ID}));
  EXPECT_EQ(find("detail.OS=Linux"), (std::vector<std::string>{rs[1].ID, rs[0].ID}));

  // Replacing and removing a report take out every row the old one had, and only those.
  auto changed = rs[0];
  changed.Labels = {"y"};
  changed.Data = {{"OS", "Mac"}};
  ASSERT_TRUE((*s)->put(changed));
  ASSERT_TRUE((*s)->remove(rs[1].ID));
  // Exactly two rows may remain: the old ui and x labels, the Version detail and the Linux value
  // are gone with the old record, as is everything of the second report.
  EXPECT_EQ(childRows(**raw), (std::vector<std::string>{rs[0].ID + " OS=Mac", rs[0].ID + " y"}));
  EXPECT_EQ(find("label=ui").size(), 0u);
  EXPECT_EQ(find("q=hang").size(), 0u);
  EXPECT_EQ(find("detail.OS=Mac&q=save"), (std::vector<std::string>{rs[0].ID}));
  // Within one transaction, too, where the text is not in the text index yet.
  ASSERT_TRUE((*s)->batch([&]() -> Status {
    if (auto st = (*s)->put(rs[1]); !st) return st;
    return (*s)->remove(rs[1].ID);
  }));
  EXPECT_EQ(childRows(**raw), (std::vector<std::string>{rs[0].ID + " OS=Mac", rs[0].ID + " y"}));
  EXPECT_EQ(find("q=hang").size(), 0u);
  EXPECT_EQ(pageSize(**raw), 4096);

  // A new index gets larger pages.
  const std::string fresh = dir.path + "/fresh.sqlite";
  // The store is a temporary and closes at the end of this statement, leaving a finished file for
  // the raw connection below.
  ASSERT_TRUE(openSQLiteStore(fresh));
  auto made = sqlite::database::open(fresh);
  ASSERT_TRUE(made);
  EXPECT_EQ(pageSize(**made), 16384);
}

TEST(sqliteStore, SchemaVersionIsKeptAndANewerOneRefused) {
  tempDir dir;
  const std::string path = dir.path + "/index.sqlite";
  {
    // A version 1 index (without the app/version index, label rows without their
    // report's app, the text index with copies) holding reports is brought to the
    // current one.
    auto s = openSQLiteStore(path);
    ASSERT_TRUE(s);
    std::vector<record> rs = {make("2024-03-01/100000-AAAAAAAA", "a", "1", {"ui", "x"}, "one"),
                              make("2024-03-02/100000-BBBBBBBB", "b", "1", {"ui"}, "two")};
    for (const auto& r : rs) ASSERT_TRUE((*s)->put(r));
    s->reset();
    auto raw = sqlite::database::open(path);
    ASSERT_TRUE(raw);
    // Must run before the SQL below: it sets the version to 3, which that SQL then lowers to 1.
    textIndexOfSchema3(**raw, rs);
    // The label table is rebuilt without its application column by copying the two remaining
    // columns. Dropping the old table also drops the indexes on it, so only the older index by rid
    // has to be created.
    ASSERT_TRUE((*raw)->exec(R"sql(
DROP INDEX reports_app_version;
CREATE TABLE old_labels (
  label TEXT NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY (label, rid)) WITHOUT ROWID;
INSERT INTO old_labels SELECT label, rid FROM report_labels;
DROP TABLE report_labels;
ALTER TABLE old_labels RENAME TO report_labels;
CREATE INDEX report_labels_rid ON report_labels (rid);
UPDATE schema_version SET version = 1;
)sql"));
  }
  {
    auto migrated = openSQLiteStore(path);
    ASSERT_TRUE(migrated) << migrated.error().text;
    // A query by application alone is counted from the label rows, so these results depend on the
    // migration filling in the application of each row. Both reports have ui, which must count
    // once for each application and twice overall.
    EXPECT_EQ(labelFacet(**migrated, "app=a"), (std::vector<std::string>{"ui:1", "x:1"}));
    EXPECT_EQ(labelFacet(**migrated, "app=b"), (std::vector<std::string>{"ui:1"}));
    EXPECT_EQ(labelFacet(**migrated, ""), (std::vector<std::string>{"ui:2", "x:1"}));
  }
  ASSERT_TRUE(openSQLiteStore(path));  // reopening migrates nothing
  {
    auto raw = sqlite::database::open(path);
    ASSERT_TRUE(raw);
    auto st = (*raw)->prepare("SELECT count(*), max(version) FROM schema_version");
    ASSERT_TRUE(st && st->step().value());
    // One row means that the migration updated the version in place instead of adding a row for
    // each step.
    EXPECT_EQ(st->integer(0), 1);
    EXPECT_EQ(st->integer(1), kSchemaVersion);
    EXPECT_EQ(indexNames(**raw), kIndexesNow);
    ASSERT_TRUE((*raw)->exec("UPDATE schema_version SET version = 99"));
  }
  auto refused = openSQLiteStore(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "migrate " + path +
                                      ": schema version 99 is newer than this release's " +
                                      std::to_string(kSchemaVersion));
  // SQLite creates a missing database file but not a missing directory, so this open has to fail.
  auto unopenable = openSQLiteStore(dir.path + "/missing/index.sqlite");
  ASSERT_FALSE(unopenable);
  // Only the start of the message is compared, since the rest is the reason reported from below.
  EXPECT_TRUE(unopenable.error().text.starts_with("open " + dir.path + "/missing/index.sqlite: "))
      << unopenable.error().text;
}

// Truncates an existing file, which a later test uses to replace a valid summary with bytes that
// aren't gzip. A failed ASSERT leaves only this function, not the test that called it.
void writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_TRUE(io::writeToFd(fd, data));
  ::close(fd);
}

void writeSummary(const std::string& dir, std::string_view text) {
  std::filesystem::create_directories(dir);
  io::stringWriter out;
  gzip::gzipWriter gz(out);
  ASSERT_TRUE(gz.write(text));
  // Closing writes the end of the gzip stream, so out is complete only after this and must not be
  // saved earlier.
  ASSERT_TRUE(gz.close());
  writeFile(dir + "/details.log.gz", out.out);
}

TEST(indexer, BackfillAddsStoredReportsAndDropsRemovedOnes) {
  tempDir dir;
  const std::string bugs = dir.path + "/bugs";
  auto s = openSQLiteStore(dir.path + "/index.sqlite");
  ASSERT_TRUE(s);
  // The user text ends at the first blank line, and the fields follow as "Name: value" lines. The
  // failed uploads are the indented lines under their heading.
  writeSummary(bugs + "/2024-03-01/100000-AAAAAAAA",
               "It broke\n\nNumber of logs: 1\nApplication: my-app\nLabels: ui, crash\n"
               "Version: 1.4\nLog upload failures:\n    second.log: too large\n");
  writeFile(bugs + "/2024-03-01/100000-AAAAAAAA/console.log.gz", "xxxx");
  writeFile(bugs + "/2024-03-01/100000-AAAAAAAA/shot.png", "png");
  writeSummary(bugs + "/2024-03-02/100000-BBBBBBBB",
               "Second\n\nNumber of logs: 0\nApplication: b\nLabels: \n");
  std::filesystem::create_directories(bugs + "/2024-03-02/100001-CCCCCCCC");  // no summary yet
  std::filesystem::create_directories(bugs + "/not-a-day/100000-DDDDDDDD");
  writeSummary(bugs + "/2024-03-02/100002-EEEEEEEE", "");
  // Overwrites the summary just written, so this report has one that can't be read.
  writeFile(bugs + "/2024-03-02/100002-EEEEEEEE/details.log.gz", "not gzip");

  indexer ix(**s, bugs, std::chrono::minutes(5));
  auto first = ix.backfill();
  ASSERT_TRUE(first) << first.error().text;
  // The first two summaries are added and the unreadable one counts as failed. The directory
  // without a summary and the one under a name that isn't a day count as neither.
  EXPECT_EQ(first->added, 2);
  EXPECT_EQ(first->failed, 1);
  auto a = (*s)->get("2024-03-01/100000-AAAAAAAA").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->UserText, "It broke");
  EXPECT_EQ(a->AppName, "my-app");
  EXPECT_EQ(a->Version, "1.4");
  EXPECT_EQ(a->Labels, (std::vector<std::string>{"ui", "crash"}));
  EXPECT_EQ(a->Logs, (std::vector<std::string>{"console.log.gz"}));
  EXPECT_EQ(a->Files, (std::vector<std::string>{"shot.png"}));
  EXPECT_EQ(a->LogErrors, (std::vector<std::string>{"second.log: too large"}));
  // The 4 bytes of console.log.gz and the 3 of shot.png; the summary file itself isn't counted.
  EXPECT_EQ(a->Size, 7);
  EXPECT_TRUE((*s)->get("2024-03-02/100000-BBBBBBBB").value()->Labels.empty());

  EXPECT_EQ(ix.backfill().value().added, 0);
  writeSummary(bugs + "/2024-03-02/100001-CCCCCCCC",
               "Now\n\nNumber of logs: 0\nApplication: c\nLabels: \n");
  // The other day remains, so the missing report is taken as removed. With one added and one
  // dropped, the count stays at 2.
  std::filesystem::remove_all(bugs + "/2024-03-01");
  auto second = ix.backfill();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->added, 1);
  EXPECT_EQ(second->removed, 1);
  EXPECT_EQ((*s)->count().value(), 2);

  // With no day left the store is taken as missing: nothing is dropped.
  std::filesystem::remove_all(bugs);
  std::filesystem::create_directories(bugs);
  EXPECT_EQ(ix.backfill().value().removed, 0);
  EXPECT_EQ((*s)->count().value(), 2);
}

TEST(indexer, QueuedChangesReachTheIndexInOrder) {
  tempDir dir;
  auto s = openSQLiteStore(dir.path + "/index.sqlite");
  ASSERT_TRUE(s);
  indexer ix(**s, dir.path, std::chrono::minutes(5));
  report::payload p;
  p.ID = "2024-03-01/100000-AAAAAAAA";
  p.AppName = "app";
  p.Data["Version"] = "3.1";
  // The directory named here is never created, so the payload alone has to be enough to build the
  // row, including the version taken from its details.
  ix.reportStored(dir.path + "/" + p.ID, p);
  ix.reportForwarded(p.ID, std::nullopt, {});  // nothing for the row: nothing queued
  EXPECT_EQ(ix.lag().pending, 1u);
  // Queued behind the stored report, so the row is there by the time the outcome is applied to it.
  // The counts in this test rely on changes staying pending until drain.
  ix.reportForwarded(p.ID, std::nullopt, {"slack"});
  EXPECT_EQ(ix.lag().pending, 2u);
  ix.drain();
  EXPECT_EQ(ix.lag().pending, 0u);
  auto got = (*s)->get(p.ID).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "3.1");
  EXPECT_EQ(got->FailedSteps, (std::vector<std::string>{"slack"}));
  auto failures = parseQuery("has=failures");
  EXPECT_EQ((*s)->search(*failures).value().Reports.size(), 1u);
  // A removal is queued like the other changes and takes effect only at the next drain.
  ix.remove(p.ID);
  ix.drain();
  EXPECT_FALSE((*s)->get(p.ID).value());
}

}  // namespace
}  // namespace bugdrop::index
