// Accept-Encoding as the listing reads it, on arbitrary field lines (NUL-separated in
// the input): gzip is accepted only when some line names it, the order of the lines
// does not matter, a line that names another coding changes nothing, and a line of
// just "gzip" always makes it accepted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "listing/serve_file.h"

using namespace bugdrop;

namespace {

bool accepts(const std::vector<std::string>& lines) {
  http::request r;
  r.Method = "GET";
  for (const auto& l : lines) r.Header.add("Accept-Encoding", l);
  return listing::acceptsGzip(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; lines.size() < 16;) {
    std::size_t end = in.find('\0', start);
    lines.emplace_back(in.substr(start, end == std::string_view::npos ? in.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool got = accepts(lines);
  if (got && in.find("gzip") == std::string_view::npos) std::abort();

  std::vector<std::string> reversed(lines.rbegin(), lines.rend());
  if (accepts(reversed) != got) std::abort();

  lines.push_back("identity, br;q=0.5");
  if (accepts(lines) != got) std::abort();
  lines.push_back("gzip");
  if (!accepts(lines)) std::abort();
  return 0;
}
