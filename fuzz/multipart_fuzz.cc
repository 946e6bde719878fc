// Fuzzes the multipart reader with the parsers that run on each part: the input's
// first line is the request's Content-Type, the rest its body. Each body is read
// twice, in one large and in tiny blocks; both readings must agree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gzip/gzip_reader.h"
#include "platform/mediatype/media_type.h"
#include "platform/multipart/multipart.h"
#include "platform/quotedprintable/quoted_printable.h"

namespace {

using namespace bugdrop;

// Everything one reading saw, for comparing two readings.
std::string readForm(std::string_view content_type, std::string_view body, std::size_t step) {
  io::stringReader in(body, step);
  auto form = multipart::newReader(in, content_type);
  if (!form) return "refused: " + form.error().text;
  std::string seen;
  for (int i = 0; i < 64; ++i) {
    auto p = (*form)->nextPart();
    if (!p) return seen + "error: " + p.error().text;
    if (!*p) return seen + "end";
    for (const auto& h : (*p)->headers()) seen += h.name + ":" + h.value + "\n";
    auto disposition = mediatype::parseMediaType((*p)->header("Content-Disposition"));
    if (disposition) {
      seen += disposition->type + "\n";
      for (const auto& [k, v] : disposition->params) seen += k + "=" + v + "\n";
    }
    // Alternate decoders over the parts, so each sees fuzzed content.
    std::string content;
    if (i % 3 == 1) {
      quotedprintable::qpReader qp(**p);
      auto all = io::readAll(qp);
      content = all ? "qp:" + *all : "qp error: " + all.error().text;
    } else if (i % 3 == 2) {
      auto gz = gzip::gzipReader::open(**p);
      if (gz) {
        auto all = io::readAll(**gz);
        content = all ? "gz:" + *all : "gz error: " + all.error().text;
      } else {
        content = "gz refused: " + gz.error().text;
      }
    } else {
      auto all = io::readAll(**p);
      content = all ? *all : "error: " + all.error().text;
    }
    seen += content + "\n--\n";
  }
  return seen + "stopped";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view content_type = input.substr(0, nl);
  std::string_view body = input.substr(nl + 1);
  std::string whole = readForm(content_type, body, 1 << 20);
  std::string tiny = readForm(content_type, body, 1 + size % 7);
  if (whole != tiny) std::abort();
  return 0;
}
