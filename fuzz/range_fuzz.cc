// Range header parser: never crashes, and every range it yields lies inside the
// content and is non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fileserver/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes choose the content size, the rest is the header value.
  int64_t content_size = 0;
  if (size >= 8) {
    std::memcpy(&content_size, data, 8);
    data += 8;
    size -= 8;
  }
  if (content_size < 0) content_size = -(content_size + 1);
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto ranges = bugdrop::fileserver::parseRange(header, content_size);
  if (!ranges) {
    auto& text = ranges.error().text;
    if (text != bugdrop::fileserver::kInvalidRange && text != bugdrop::fileserver::kNoOverlap)
      std::abort();
    return 0;
  }
  for (const auto& r : *ranges) {
    if (r.start < 0 || r.length <= 0 || r.start >= content_size ||
        r.length > content_size - r.start)
      std::abort();
  }
  return 0;
}
