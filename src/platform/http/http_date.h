// HTTP dates (RFC 9110 section 5.6.7): the one formatter every answer uses, and the
// parser of the three forms clients send.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace bugdrop::http {

// Formats seconds since the epoch as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHTTPDate(std::time_t t);

// Room for the text of any date formatHTTPDate writes: "Sun, 06 Nov 1994 08:49:37 GMT"
// is 29 bytes, with room for years of more digits.
using httpDateRoom = std::array<char, 40>;
// Formats t as formatHTTPDate does, into room; the view is of room's bytes.
std::string_view formatHTTPDate(std::time_t t, httpDateRoom& room);

// The current time as an HTTP date, for the Date header. It changes once a second, so
// each thread keeps its last rendering; the view stays valid until the thread's next
// call.
std::string_view currentHTTPDate();

// Parses IMF-fixdate, the RFC 850 form and asctime's form; none when value is none
// of them or names a day that does not exist.
std::optional<std::time_t> parseHTTPDate(std::string_view value);

}  // namespace bugdrop::http
