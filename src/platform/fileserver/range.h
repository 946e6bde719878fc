// Byte ranges (RFC 9110 section 14): the Range header parsed against a size, and the
// Content-Range value of one range.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::fileserver {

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
// The same into out, emptied first, so that a caller may keep its room.
[[nodiscard]] Status parseRange(std::string_view header, int64_t size, std::vector<byteRange>& out);

// "bytes FIRST-LAST/SIZE" for range of content of size bytes.
std::string contentRange(const byteRange& range, int64_t size);
// Room for any Content-Range value of one range.
using contentRangeRoom = std::array<char, 72>;
// The same into room; the view is of room's bytes.
std::string_view contentRange(const byteRange& range, int64_t size, contentRangeRoom& room);

}  // namespace bugdrop::fileserver
