/*
 * Checks ID formatting with fixed inputs, fresh IDs by their form, and URL joining.
 */
#include "intake/report_id.h"

#include <gtest/gtest.h>

#include <regex>

namespace bugdrop::intake {
namespace {

TEST(formatReportID, UtcTimeThenBase32OfTheRandomBytes) {
  using namespace std::chrono;
  // 2024-03-05 14:23:01.9 UTC: the fraction is dropped, not rounded.
  auto t = sys_days{year{2024} / 3 / 5} + hours{14} + minutes{23} + seconds{1} + milliseconds{900};
  // The bytes split into the 5-bit values 0 to 7, which are the letters A to H; the explicit
  // length keeps the leading zero byte from ending the string.
  EXPECT_EQ(formatReportID(t, std::string("\x00\x44\x32\x14\xc7", 5)),
            "2024-03-05/142301-ABCDEFGH");
  auto midnight = sys_days{year{1999} / 12 / 31};
  EXPECT_EQ(formatReportID(midnight, "\xff\xff\xff\xff\xff"), "1999-12-31/000000-77777777");
}

TEST(newReportID, HasTheFormAndDiffersBetweenCalls) {
  std::regex form(R"(\d{4}-\d{2}-\d{2}/\d{6}-[A-Z2-7]{8})");
  std::string a = newReportID(), b = newReportID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // The date, slash, time and dash take 18 characters, so only the random parts are compared.
  EXPECT_NE(a.substr(18), b.substr(18));
}

TEST(listingURL, JoinsPrefixAndID) {
  EXPECT_EQ(listingURL("https://bugs.example.com/api", "2024-03-05/142301-ABCDEFGH"),
            "https://bugs.example.com/api/listing/2024-03-05/142301-ABCDEFGH");
}

}  // namespace
}  // namespace bugdrop::intake
