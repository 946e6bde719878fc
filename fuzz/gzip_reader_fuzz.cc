// The gzip reader on arbitrary streams, side by side with the zlib reader it replaced:
// both end the same way (soundly, or with the same kind of error, where a stream both
// damaged and cut short may show either) and hand out the same stream; a sound stream reads the
// same in one large block and in small blocks; and the input itself, compressed by the gzip writer,
// reads back exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/io.h"
#include "platform/gzip/gzip_reader.h"
#include "platform/gzip/gzip_writer.h"
#include "platform/gzip/zlib_reference_reader.h"

using namespace bugdrop;

namespace {

// Stops after 1 MiB, so a small bomb costs a bounded time per input.
constexpr std::size_t kMaxOut = 1 << 20;

// The bytes a reading yields, and how it ended: "" when soundly, else the kind of error.
struct reading {
  std::string bytes;
  std::string end = "capped";
};

std::string errorKind(std::string_view text) {
  if (text.starts_with("gzip: corrupt input")) return "corrupt";
  return std::string(text);
}

template <typename Reader>
reading gunzip(std::string_view stream, std::size_t step) {
  io::stringReader in(stream, step);
  auto gz = Reader::open(in, 64 * 1024);
  if (!gz) return {"", "open: " + errorKind(gz.error().text)};
  reading out;
  char block[4096];
  for (;;) {
    auto n = (*gz)->read(std::span<char>(block, std::min(sizeof block, step)));
    if (!n) {
      out.end = errorKind(n.error().text);
      return out;
    }
    if (*n == 0) {
      out.end.clear();
      return out;
    }
    out.bytes.append(block, *n);
    if (out.bytes.size() > kMaxOut) return out;
  }
}

bool samePrefix(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 13 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  reading whole = gunzip<gzip::gzipReader>(stream, SIZE_MAX);
  reading reference = gunzip<gzip::zlibReader>(stream, SIZE_MAX);
  if (whole.end != "capped" && reference.end != "capped") {
    // A stream both damaged and cut short may be noticed as either first: each
    // decoder needs a different amount of input to see the damage.
    auto cutOrDamaged = [](const std::string& a, const std::string& b) {
      return a == "unexpected EOF" && (b == "corrupt" || b == "gzip: invalid checksum");
    };
    if (whole.end != reference.end && !cutOrDamaged(whole.end, reference.end) &&
        !cutOrDamaged(reference.end, whole.end)) {
      std::abort();
    }
    if (whole.end.empty() && whole.bytes != reference.bytes) std::abort();
  }
  // Before an error or the cap the two may stop at different points, never on
  // different bytes.
  if (!samePrefix(whole.bytes, reference.bytes)) std::abort();
  // A stream that reads whole in large blocks reads the same in small ones.
  if (whole.end.empty()) {
    reading small = gunzip<gzip::gzipReader>(stream, step);
    if (!small.end.empty() || small.bytes != whole.bytes) std::abort();
  }

  io::stringWriter packed;
  gzip::gzipWriter w(packed);
  if (!w.write(stream) || !w.close()) std::abort();
  reading back = gunzip<gzip::gzipReader>(packed.out, step);
  if (!back.end.empty() || back.bytes != stream) std::abort();
  return 0;
}
