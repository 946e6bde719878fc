/*
 * Builds report IDs from a UTC time and base32 text, and listing URLs by plain joining with
 * nothing escaped.
 */
#include "intake/report_id.h"

#include <cstdio>
#include <ctime>

#include "platform/base32/base32.h"
#include "platform/random/random.h"

namespace bugdrop::intake {

std::string formatReportID(std::chrono::system_clock::time_point now,
                           std::string_view random_bytes) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d/%02d%02d%02d-", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf + base32::encode(random_bytes);
}

std::string newReportID() {
  // Five bytes are 40 bits, which fill eight base32 characters without padding.
  return formatReportID(std::chrono::system_clock::now(), random::bytes(5));
}

std::string listingURL(std::string_view api_prefix, std::string_view report_id) {
  std::string url(api_prefix);
  url.append("/listing/").append(report_id);
  return url;
}

}  // namespace bugdrop::intake
