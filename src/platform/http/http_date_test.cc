/*
 * Checks the HTTP date parser and formatter against fixed pairs of text and epoch seconds, then
 * against each other and the clock.
 */
#include "platform/http/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace bugdrop::http {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kT = 784111777;

TEST(httpDate, ParsesTheThreeFormsAndRefusesTheRest) {
  // The year 70 is at least 69, so it reads as 1970 and gives 0. A one-digit day fails the
  // two-digit scan, and a trailing blank fails because the whole text must be consumed.
  const std::pair<std::string, std::optional<std::time_t>> rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kT},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kT},
      {"Sun Nov  6 08:49:37 1994", kT},
      {"Sun Nov 06 08:49:37 1994", kT},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Mon, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parseHTTPDate(text), want) << text;
  EXPECT_EQ(formatHTTPDate(kT), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHTTPDate(formatHTTPDate(1709251199)), 1709251199);
}

TEST(httpDate, FormatsAcrossCalendarEdges) {
  // At -1, flooring to days steps back to 31 December, leaving 23:59:59 as a positive time of day.
  // Year 10000 exceeds four digits and takes the snprintf branch.
  const std::pair<std::time_t, std::string> rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  for (const auto& [t, text] : rows) EXPECT_EQ(formatHTTPDate(t), text) << t;
  // The thread's cache starts at second -1, so a first call renders afresh.
  EXPECT_EQ(currentHTTPDate(), formatHTTPDate(std::time(nullptr)));
}

}  // namespace
}  // namespace bugdrop::http
