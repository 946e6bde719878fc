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

struct gzipWriter::state {
  z_stream z{};
  bool initialised = false;
  bool closed = false;
  Status failure;  // the first error; every later call yields it again
  std::vector<unsigned char> out_buf = std::vector<unsigned char>(kBlockSize);
  io::writer* out = nullptr;

  Status emit() {
    std::size_t n = kBlockSize - z.avail_out;
    if (n > 0) {
      Status s = out->write(std::string_view(reinterpret_cast<const char*>(out_buf.data()), n));
      if (!s) return failure = s;
    }
    z.next_out = out_buf.data();
    z.avail_out = kBlockSize;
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

gzipWriter::gzipWriter(io::writer& out, int level) : state_(std::make_unique<state>()) {
  state_->out = &out;
  // windowBits 15 + 16 asks zlib for the gzip wrapper; its default header carries
  // no name, no comment and a zero modification time.
  if (deflateInit2(&state_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state_->failure = fail("gzip: cannot initialise compressor");
    return;
  }
  state_->initialised = true;
  state_->z.next_out = state_->out_buf.data();
  state_->z.avail_out = kBlockSize;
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
