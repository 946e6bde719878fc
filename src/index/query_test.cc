/*
 * Checks the query parser from the outside, mostly with tables of input and expected result, and
 * prints the failing input with each table check. The parseQuery tests cover error texts, a full
 * set of filters and an empty form; the others call splitTerms, parseTime and the cursor pair
 * directly. The last test covers the ID and time functions of index/record.h, on which expected
 * values here rest through unixTime. No test depends on another.
 */
#include "index/query.h"

#include <gtest/gtest.h>

#include "index/record.h"

namespace bugdrop::index {
namespace {

// The whole text is compared, so rewording an error in parseQuery means changing this table too.
// The limit rows fail for different reasons: 0 and 501 lie outside the range, "-1" and "ten" are
// not all digits, and the 20-digit number is too long. The two long since values start with a
// valid day, but one lacks a zone and the other goes on as a report ID.
TEST(parseQuery, BadParametersAreNamed) {
  struct {
    std::string_view raw;
    std::string_view error;
  } cases[] = {
      {"limit=0", "limit: must be between 1 and 500"},
      {"limit=501", "limit: must be between 1 and 500"},
      {"limit=-1", "limit: must be between 1 and 500"},
      {"limit=ten", "limit: must be between 1 and 500"},
      {"limit=99999999999999999999", "limit: must be between 1 and 500"},
      {"has=everything", "has: must be logs, files, issue or failures"},
      {"since=2024-02-30", "since: not a date (YYYY-MM-DD or RFC 3339)"},
      {"until=yesterday", "until: not a date (YYYY-MM-DD or RFC 3339)"},
      {"since=2024-03-05T10:00:00", "since: not a date (YYYY-MM-DD or RFC 3339)"},
      {"since=2024-03-05/101010-AAAAAAAA", "since: not a date (YYYY-MM-DD or RFC 3339)"},
      {"cursor=abc", "cursor: not a cursor from this service"},
      {"cursor=r1.00", "cursor: not a cursor from this service"},
      {"q=%zz", "q: malformed percent escape"},
  };
  for (const auto& c : cases) {
    auto q = parseQuery(c.raw);
    // Has to stop the test on success, since error() may only be read from a result that failed.
    ASSERT_FALSE(q) << c.raw;
    EXPECT_EQ(q.error().text, c.error) << c.raw;
  }
}

// Covers decoding along with the filters: '+' and %20 become blanks, and %22 becomes the quote
// that makes "on save" one phrase. Repeated label and has parameters add up, and the unknown names
// at the end must not cause an error.
TEST(parseQuery, FiltersAsGiven) {
  auto q = parseQuery(
      "q=crash+%22on+save%22&app=my-app&version=1.4*&label=ui&label=crash&detail.OS=Linux%20x"
      "&since=2024-03-01&until=2024-03-05&has=logs&has=failures&limit=20&unknown=1&app2=");
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->Terms, (std::vector<std::string>{"crash", "on save"}));
  EXPECT_EQ(q->App, "my-app");
  EXPECT_EQ(q->Version, "1.4");
  EXPECT_TRUE(q->VersionPrefix);
  EXPECT_EQ(q->Labels, (std::vector<std::string>{"ui", "crash"}));
  ASSERT_EQ(q->Details.size(), 1u);
  EXPECT_EQ(q->Details[0].first, "OS");
  EXPECT_EQ(q->Details[0].second, "Linux x");
  // A bare day as lower bound is its midnight, the counterpart of the last second expected for
  // until below.
  EXPECT_EQ(q->Since, unixTime(2024, 3, 1));
  EXPECT_EQ(q->Until, unixTime(2024, 3, 5, 23, 59, 59));  // the whole day
  EXPECT_TRUE(q->HasLogs && q->HasFailures && !q->HasFiles && !q->HasIssue);
  EXPECT_EQ(q->Limit, 20);
}

// Without the skipping of empty values, several of these fields would be errors: an empty limit,
// for one, is not a number from 1 to 500.
TEST(parseQuery, EmptyFieldsOfAFormMeanNoFilter) {
  auto q = parseQuery("q=&app=&version=&label=&since=&until=&has=&limit=&cursor=");
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_TRUE(q->Terms.empty());
  EXPECT_TRUE(q->App.empty() && q->Labels.empty() && !q->Since && !q->Until && !q->After);
  EXPECT_EQ(q->Limit, kDefaultLimit);
}

// The third row shows that quotes split words even with no blank beside them; the last, that empty
// and blank phrases yield no term.
TEST(splitTerms, WordsAndPhrases) {
  struct {
    std::string_view q;
    std::vector<std::string> terms;
  } cases[] = {
      {"  crash   save ", {"crash", "save"}},
      {"\"crash on save\" now", {"crash on save", "now"}},
      {"a\"b c\"d", {"a", "b c", "d"}},
      {"\"unterminated phrase", {"unterminated phrase"}},
      {"\"\" \"  \" x", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitTerms(c.q), c.terms) << c.q;
}

TEST(parseTime, RFC3339AndDays) {
  // The accepted date-times below all name this one second, through zones, letter case or
  // rounding: 14:23:00.5 rounds up to it as a lower bound, 14:23:01.5 drops back to it as an upper
  // one.
  const int64_t base = unixTime(2024, 3, 5, 14, 23, 1);
  struct {
    std::string_view s;
    bool end;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-03-05T14:23:01Z", false, base},         {"2024-03-05t14:23:01z", true, base},
      {"2024-03-05T16:23:01+02:00", false, base},    {"2024-03-05T13:23:01-01:00", false, base},
      {"2024-03-05T14:23:00.5Z", false, base},  // a lower bound starts at the next second
      {"2024-03-05T14:23:01.5Z", true, base},   // an upper bound keeps its second
      {"2024-03-05T14:23:01.000Z", false, base},     {"2024-02-29", false, unixTime(2024, 2, 29)},
      {"2023-02-29", false, std::nullopt},           {"2024-03-05T24:00:00Z", false, std::nullopt},
      {"2024-03-05T14:23:01", false, std::nullopt},  {"2024-03-05T14:23:01.Z", false, std::nullopt},
      {"2024-03-05 14:23:01Z", false, std::nullopt}, {"2024-3-5", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.s, c.end), c.want) << c.s;
}

TEST(cursor, RoundTripsAndRefusesForgeries) {
  const std::string id = "2024-03-05/142301-K7QZ2MBA";
  auto back = decodeCursor(encodeCursor(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  // Each entry breaks one rule: the prefix, the hex digits, their even number or, for a bare
  // "r1.", the ID that must follow.
  for (std::string_view bad : {"", "r1.", "r2.", "r1.zz", "r1.0", "x1."}) {
    EXPECT_FALSE(decodeCursor(bad)) << bad;
  }
  // Well-formed hex of something that is not a report ID.
  EXPECT_FALSE(decodeCursor(encodeCursor("2024-03-05/142301-k7qz2mba")));
  // Month 13 has the right shape but is no date, so the ID check has to look at the values as
  // well.
  EXPECT_FALSE(decodeCursor(encodeCursor("2024-13-05/142301-K7QZ2MBA")));
}

TEST(record, TimesAndIDs) {
  EXPECT_EQ(receivedFromID("2024-03-05/142301-K7QZ2MBA"), unixTime(2024, 3, 5, 14, 23, 1));
  EXPECT_EQ(formatRFC3339(unixTime(2024, 3, 5, 14, 23, 1)), "2024-03-05T14:23:01Z");
  EXPECT_EQ(formatRFC3339(0), "1970-01-01T00:00:00Z");
  // 2000 is a leap year although it is a century, as 400 divides it; the last second of the day
  // also tests the carry.
  EXPECT_EQ(formatRFC3339(unixTime(2000, 2, 29, 23, 59, 59)), "2000-02-29T23:59:59Z");
  EXPECT_TRUE(isReportID("2024-03-05/142301-K7QZ2MBA"));
  // In order: a tail one character short, second 61, a '1' in the tail, and '_' in place of the
  // slash.
  for (std::string_view bad : {"2024-03-05/142301-K7QZ2MB", "2024-03-05/142361-K7QZ2MBA",
                               "2024-03-05/142301-K7QZ2MB1", "2024-03-05_142301-K7QZ2MBA"}) {
    EXPECT_FALSE(isReportID(bad)) << bad;
  }
}

}  // namespace
}  // namespace bugdrop::index
