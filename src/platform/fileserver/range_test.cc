/*
 * Checks range parsing and Content-Range formatting against fixed values. Every header in the
 * table is parsed through both overloads, and the two must agree on the ranges or on the error
 * text. The formatting test then covers the smallest content, an ordinary range in the middle and
 * positions at the top of int64.
 */
#include "platform/fileserver/range.h"

#include <gtest/gtest.h>

#include <limits>

namespace bugdrop::fileserver {
namespace {

TEST(parseRange, Table) {
  struct row {
    std::string header;
    int64_t size;
    std::vector<byteRange> want;
    std::string_view err;  // "" when ranges are expected
  };
  const row rows[] = {
      {"", 10, {}, ""},
      {"bytes=", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-20", 10, {{0, 10}}, ""},
      {"bytes=8-20", 10, {{8, 2}}, ""},
      {"bytes=0-0,-1", 10, {{0, 1}, {9, 1}}, ""},
      {"bytes= 1-2 , ,\t3 - 4", 10, {{1, 2}, {3, 2}}, ""},
      {"bytes=10-,0-1", 10, {{0, 2}}, ""},
      {"bytes=10-", 10, {}, kNoOverlap},
      {"bytes=10-,20-30", 10, {}, kNoOverlap},
      {"bytes=-0", 10, {}, kNoOverlap},
      {"bytes=0-", 0, {}, kNoOverlap},
      {"bytes=-5", 0, {}, kNoOverlap},
      {"bytes=5-4", 10, {}, kInvalidRange},
      {"bytes=1", 10, {}, kInvalidRange},
      {"bytes=-", 10, {}, kInvalidRange},
      {"bytes=a-b", 10, {}, kInvalidRange},
      {"bytes=+1-2", 10, {}, kInvalidRange},
      {"bytes=1--2", 10, {}, kInvalidRange},
      {"bytes=--2", 10, {}, kInvalidRange},
      {"bytes=99999999999999999999-", 10, {}, kInvalidRange},
      {"bytes=0-1,x", 10, {}, kInvalidRange},
      {"Bytes=0-1", 10, {}, kInvalidRange},
      {"items=0-1", 10, {}, kInvalidRange},
  };
  // Once into a vector of its own per row, once into one vector kept for every row.
  std::vector<byteRange> kept;
  // The kept vector enters each row with whatever the previous one left in it, so a parser that
  // did not empty it first would show the {0, 5} of "bytes=0-4" again in the row for "bytes=5-".
  for (const auto& row : rows) {
    auto got = parseRange(row.header, row.size);
    auto into_kept = parseRange(row.header, row.size, kept);
    if (row.err.empty()) {
      ASSERT_TRUE(got) << row.header << ": " << got.error().text;
      EXPECT_EQ(*got, row.want) << row.header;
      ASSERT_TRUE(into_kept) << row.header;
      EXPECT_EQ(kept, row.want) << row.header;
    } else {
      ASSERT_FALSE(got) << row.header;
      // The text of kInvalidRange is also the beginning of kNoOverlap, so only a comparison of the
      // whole text tells the two errors apart.
      EXPECT_EQ(got.error().text, row.err) << row.header;
      ASSERT_FALSE(into_kept) << row.header;
      EXPECT_EQ(into_kept.error().text, row.err) << row.header;
    }
  }
}

TEST(contentRange, NamesFirstAndLastByteAndTheSize) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(contentRange({0, 1}, 1), "bytes 0-0/1");
  EXPECT_EQ(contentRange({1048576, 65536}, 5242880), "bytes 1048576-1114111/5242880");
  // Start plus length reaches exactly kMax before 1 is taken off, so the sum does not overflow.
  // With three numbers of 19 digits the value is 65 characters long, within the 72 of
  // contentRangeRoom.
  EXPECT_EQ(contentRange({kMax - 1, 1}, kMax),
            "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
}

}  // namespace
}  // namespace bugdrop::fileserver
