// The gzip reader on arbitrary streams: reading in one large block and in small
// blocks gives the same bytes when the stream is sound; and the input itself,
// compressed by the gzip writer, reads back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/io.h"
#include "platform/gzip/gzip_reader.h"
#include "platform/gzip/gzip_writer.h"

using namespace bugdrop;

namespace {

// Stops after 1 MiB, so a small bomb costs a bounded time per input.
constexpr std::size_t kMaxOut = 1 << 20;

// The bytes a reading yields, and whether it reached the stream's sound end.
struct reading {
  std::string bytes;
  bool sound = false;
};

reading gunzip(std::string_view stream, std::size_t step) {
  io::stringReader in(stream, step);
  auto gz = gzip::gzipReader::open(in);
  if (!gz) return {};
  reading out;
  char block[4096];
  for (;;) {
    auto n = (*gz)->read(std::span<char>(block, std::min(sizeof block, step)));
    if (!n) return out;
    if (*n == 0) {
      out.sound = true;
      return out;
    }
    out.bytes.append(block, *n);
    if (out.bytes.size() > kMaxOut) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 13 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  reading whole = gunzip(stream, SIZE_MAX);
  // A stream that reads whole in large blocks reads the same in small ones.
  if (whole.sound) {
    reading small = gunzip(stream, step);
    if (!small.sound || small.bytes != whole.bytes) std::abort();
  }

  io::stringWriter packed;
  gzip::gzipWriter w(packed);
  if (!w.write(stream) || !w.close()) std::abort();
  reading back = gunzip(packed.out, step);
  if (!back.sound || back.bytes != stream) std::abort();
  return 0;
}
