// The static-content sender behind the listing: files with conditional requests
// (RFC 7232) and byte ranges (RFC 7233), directories as an HTML listing with the
// trailing-slash redirect, and the pieces of both that are worth testing alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::fileserver {

// Answers r with the file or directory at fs_path. r.Path is the path the client
// asked for (it decides the redirects); a Content-Type already set on w is kept for
// files. A failure to open or read is answered with the error reply of errorStatus;
// an unreadable directory listing logs "http: error reading directory: %v".
void serveContent(http::responseWriter& w, const http::request& r, const std::string& fs_path);

// Maps a file-system error to an answer by its OS cause: 404 "404 page not found"
// for a missing entry, 403 "403 Forbidden" for a permission refusal, else 500
// "500 Internal Server Error" (errors without an OS cause included).
std::pair<std::string, int> errorStatus(const Error& e);

// One satisfiable part of a Range header: length bytes from start.
struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const byteRange&) const = default;
};

inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// Parses a Range header value for content of size bytes. Yields the satisfiable
// ranges in the order given (empty for an empty header or an empty range set),
// kInvalidRange for a malformed value and kNoOverlap when no range is satisfiable.
[[nodiscard]] Result<std::vector<byteRange>> parseRange(std::string_view header, int64_t size);

// Formats seconds since the epoch as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHTTPDate(std::time_t t);

// Parses the three HTTP date forms of RFC 7231 section 7.1.1.1 (IMF-fixdate,
// RFC 850, asctime); none when value is none of them.
std::optional<std::time_t> parseHTTPDate(std::string_view value);

// The text of a listing line's link for an entry name: the name percent-escaped as a
// relative URL path, with "./" in front when its first segment holds a ':'.
std::string listingHref(std::string_view name);

// The name as shown in a listing: & < > " ' replaced by their HTML references.
using http::htmlEscape;

}  // namespace bugdrop::fileserver
