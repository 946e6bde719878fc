#include "platform/gzip/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace bugdrop::gzip {

// Compressed bytes collect in out_buf and reach the underlying writer in blocks of
// this size (or less at a flush or the end), so a file behind it sees few, large
// writes.
constexpr std::size_t kBlockSize = 128 * 1024;

// zlib's window and hash table sizes (RFC 1951 allows matches up to 32 KiB back).
// Input no longer than the window compresses the same with a smaller one; the memory
// level scales the hash table along with it.
constexpr int kMaxWindowBits = 15;
constexpr int kMinWindowBits = 9;  // zlib's smallest window for deflate
// Added to the window bits, asks zlib for the gzip wrapper instead of its own.
constexpr int kGzipWrapper = 16;
constexpr int kUnknownOs = 255;  // RFC 1952 section 2.3.1

struct deflateShape {
  int window_bits = kMaxWindowBits;
  int mem_level = 8;
  std::size_t block = kBlockSize;
};

deflateShape shapeFor(const gzipOptions& options) {
  deflateShape shape;
  shape.mem_level = options.mem_level;
  const std::size_t size_hint = options.size_hint;
  if (size_hint == 0 || size_hint >= (std::size_t{1} << kMaxWindowBits)) return shape;
  int bits = kMinWindowBits;
  while ((std::size_t{1} << bits) < size_hint) ++bits;
  shape.window_bits = bits;
  shape.mem_level = std::min(options.mem_level, bits - 7);  // 2 .. 8
  // Compressed data exceeds its input by at most a few bytes per 16 KiB block.
  shape.block = size_hint + size_hint / 8 + 64;
  return shape;
}

struct gzipWriter::state {
  z_stream z{};
  gz_header header{};  // read by zlib when it writes the header, so it lives as long
  bool initialised = false;
  bool closed = false;
  Status failure;  // the first error; every later call yields it again
  std::size_t block = kBlockSize;
  std::vector<unsigned char> out_buf;
  io::writer* out = nullptr;

  Status emit() {
    std::size_t n = block - z.avail_out;
    if (n > 0) {
      Status s = out->write(std::string_view(reinterpret_cast<const char*>(out_buf.data()), n));
      if (!s) return failure = s;
    }
    z.next_out = out_buf.data();
    z.avail_out = static_cast<uInt>(block);
    return {};
  }

  // Runs deflate with mode over the pending input until zlib needs more input
  // (Z_NO_FLUSH), has flushed everything (Z_SYNC_FLUSH) or ended the stream.
  Status run(int mode) {
    for (;;) {
      int rc = deflate(&z, mode);
      if (rc == Z_STREAM_ERROR) return failure = fail("gzip: compression failed");
      if (z.avail_out == 0) {
        if (auto s = emit(); !s) return s;
        continue;
      }
      // Output space left over: zlib has done all it can for this mode.
      if (mode == Z_FINISH && rc != Z_STREAM_END) continue;
      if (mode != Z_NO_FLUSH) return emit();
      return {};
    }
  }
};

gzipWriter::gzipWriter(io::writer& out, gzipOptions options) : state_(std::make_unique<state>()) {
  deflateShape shape = shapeFor(options);
  state_->out = &out;
  state_->block = shape.block;
  state_->out_buf.resize(shape.block);
  // zlib's default header carries no name, no comment and a zero modification time.
  if (deflateInit2(&state_->z, options.level, Z_DEFLATED, shape.window_bits + kGzipWrapper,
                   shape.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    state_->failure = fail("gzip: cannot initialise compressor");
    return;
  }
  state_->initialised = true;
  if (options.unknown_os) {
    state_->header.os = kUnknownOs;
    if (deflateSetHeader(&state_->z, &state_->header) != Z_OK) {
      state_->failure = fail("gzip: cannot set the header");
      return;
    }
  }
  state_->z.next_out = state_->out_buf.data();
  state_->z.avail_out = static_cast<uInt>(shape.block);
}

gzipWriter::~gzipWriter() {
  if (state_->initialised) deflateEnd(&state_->z);
}

Status gzipWriter::write(std::string_view bytes) {
  state& s = *state_;
  if (!s.failure) return s.failure;
  if (s.closed) return fail("gzip: write after close");
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    auto n = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    s.z.next_in = const_cast<unsigned char*>(p);
    s.z.avail_in = n;
    if (auto r = s.run(Z_NO_FLUSH); !r) return r;
    p += n;
    left -= n;
  }
  return {};
}

Status gzipWriter::flush() {
  state& s = *state_;
  if (!s.failure) return s.failure;
  if (s.closed) return fail("gzip: flush after close");
  return s.run(Z_SYNC_FLUSH);
}

Status gzipWriter::close() {
  state& s = *state_;
  if (!s.failure) return s.failure;
  if (s.closed) return {};
  s.closed = true;
  Status r = s.run(Z_FINISH);
  deflateEnd(&s.z);
  s.initialised = false;
  return r;
}

}  // namespace bugdrop::gzip
