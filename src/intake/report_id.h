// Report IDs: the UTC time of the submission and eight random base32 characters,
// "2024-03-05/142301-K7QZ2MBA"; also the report directory's path below "bugs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bugdrop::intake {

// Formats the ID for time now and random_bytes (5 bytes give 8 characters):
// "YYYY-MM-DD/HHMMSS-" in UTC, then random_bytes in base32 (RFC 4648 alphabet).
std::string formatReportID(std::chrono::system_clock::time_point now,
                           std::string_view random_bytes);

// Yields a fresh ID for the current time with 5 bytes from the process-wide
// pseudo-random generator.
std::string newReportID();

// Yields the report's listing URL: api_prefix, "/listing/", the ID.
std::string listingURL(std::string_view api_prefix, std::string_view report_id);

}  // namespace bugdrop::intake
