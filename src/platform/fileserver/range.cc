/*
 * Turns a Range header value into start and length pairs cut to the content's size, and formats
 * one such pair back as a Content-Range value. Each job has a form that fills storage the caller
 * owns, and a second form that wraps it with storage of its own. The parser walks the
 * comma-separated parts and tells a malformed header from parts that merely select nothing, which
 * it drops.
 */
#include "platform/fileserver/range.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/core/strings.h"
#include "platform/http/http.h"

namespace bugdrop::fileserver {
namespace {

// A byte position: 1*DIGIT (RFC 7233 section 2.1), within int64.
std::optional<int64_t> parsePos(std::string_view s) {
  // std::from_chars accepts a minus sign for a signed type, so the first byte must be a digit;
  // this refuses the "-2" left over from "bytes=1--2".
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string contentRange(const byteRange& ra, int64_t size) {
  contentRangeRoom room;
  return std::string(contentRange(ra, size, room));
}

std::string_view contentRange(const byteRange& ra, int64_t size, contentRangeRoom& room) {
  constexpr std::string_view kUnit = "bytes ";
  char* p = std::copy(kUnit.begin(), kUnit.end(), room.data());
  char* const end = room.data() + room.size();
  p = std::to_chars(p, end, ra.start).ptr;
  *p++ = '-';
  // The last position is inclusive: start 5 with length 5 ends at 9.
  p = std::to_chars(p, end, ra.start + ra.length - 1).ptr;
  *p++ = '/';
  p = std::to_chars(p, end, size).ptr;
  return std::string_view(room.data(), static_cast<std::size_t>(p - room.data()));
}

Result<std::vector<byteRange>> parseRange(std::string_view header, int64_t size) {
  std::vector<byteRange> ranges;
  if (auto s = parseRange(header, size, ranges); !s) return fail(s.error());
  return ranges;
}

// A failure can leave earlier parts in ranges: "bytes=0-1,x" fails with {0, 2} already stored, so
// look at the status first.
Status parseRange(std::string_view header, int64_t size, std::vector<byteRange>& ranges) {
  ranges.clear();
  if (header.empty()) return {};
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return fail(std::string(kInvalidRange));
  header.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    auto comma = header.find(',');
    std::string_view one = trimBlanks(header.substr(0, comma));
    if (!one.empty()) {
      auto dash = one.find('-');
      if (dash == std::string_view::npos) return fail(std::string(kInvalidRange));
      std::string_view first = trimBlanks(one.substr(0, dash));
      std::string_view last = trimBlanks(one.substr(dash + 1));
      if (first.empty()) {
        // A suffix range: the last N bytes (RFC 7233 section 2.1).
        auto n = parsePos(last);
        if (!n) return fail(std::string(kInvalidRange));
        // A zero-length suffix selects nothing, so it is unsatisfiable (section 2.1),
        // as is any suffix of an empty file.
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          int64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto start = parsePos(first);
        if (!start) return fail(std::string(kInvalidRange));
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parsePos(last);
          if (!end || *start > *end) return fail(std::string(kInvalidRange));
          // A last position past the end is cut back: "bytes=8-20" of 10 bytes stops at 9, length
          // 2.
          int64_t stop = std::min(*end, size - 1);
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    // Must come before the line below: npos + 1 wraps to 0, which would remove nothing and parse
    // the same part forever.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One satisfiable part is enough, so "bytes=10-,0-1" of 10 bytes succeeds with {0, 2}; "bytes="
  // never sets no_overlap and succeeds with no ranges.
  if (no_overlap && ranges.empty()) return fail(std::string(kNoOverlap));
  return {};
}

}  // namespace bugdrop::fileserver
