// Search query strings: any input parses or fails with a one-line error naming a
// parameter; what parses is within bounds, and its cursor names a real report ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "index/query.h"
#include "index/record.h"

using namespace bugdrop::index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  auto q = parseQuery(raw);
  if (!q) {
    const std::string& text = q.error().text;
    if (text.find(": ") == std::string::npos || text.find('\n') != std::string::npos) {
      std::abort();
    }
    return 0;
  }
  if (q->Limit < 1 || q->Limit > kMaxLimit) std::abort();
  if (q->After && (!isReportID(*q->After) || decodeCursor(encodeCursor(*q->After)) != q->After)) {
    std::abort();
  }
  for (const auto& term : q->Terms) {
    if (term.empty() || term.find('"') != std::string::npos) std::abort();
  }
  return 0;
}
