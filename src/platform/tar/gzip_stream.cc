#include "platform/tar/gzip_stream.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <vector>

namespace bugdrop::tar {

namespace {
constexpr std::size_t kOutBlock = 64 * 1024;
constexpr int kLevel = 6;
}  // namespace

struct gzipStream::state {
  io::writer& out;
  z_stream z{};
  gz_header header{};
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kOutBlock);
  bool started = false;
  bool closed = false;
  std::optional<Error> failed;

  explicit state(io::writer& o) : out(o) {}

  Status start() {
    // windowBits 15 + 16 selects the gzip wrapper (RFC 1952) instead of zlib's own.
    // memLevel 9 (zlib's default is 8) doubles the hash table: on a report of already
    // compressed logs and images the level-6 match search ran about 20% faster
    // (bench/tarball_download.sh), for 256 KiB more per download.
    if (deflateInit2(&z, kLevel, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail(Error{"gzip: cannot start the compressor", {}});
    }
    started = true;
    // zlib's default header says "Unix"; the archive's format fixes the OS byte at
    // 255 and the time at 0. name and comment stay null, so none is written.
    header.os = 255;
    header.time = 0;
    if (deflateSetHeader(&z, &header) != Z_OK)
      return fail(Error{"gzip: cannot set the header", {}});
    return {};
  }

  // Runs deflate over the pending input with flush, handing every filled output
  // block to out.
  Status pump(int flush) {
    for (;;) {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail(Error{"gzip: compressor failed", {}});
      std::size_t produced = buffer.size() - z.avail_out;
      if (produced > 0) {
        Status st =
            out.write(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced));
        if (!st) return st;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) {
        return {};
      }
    }
  }
};

gzipStream::gzipStream(io::writer& out) : state_(std::make_unique<state>(out)) {}

gzipStream::~gzipStream() {
  if (state_->started) deflateEnd(&state_->z);
}

Status gzipStream::write(std::string_view bytes) {
  state& s = *state_;
  if (s.failed) return fail(*s.failed);
  if (s.closed) return fail(Error{"gzip: write after close", {}});
  if (!s.started) {
    Status st = s.start();
    if (!st) {
      s.failed = st.error();
      return st;
    }
  }
  // avail_in is 32 bits wide; feed very large writes in slices.
  while (!bytes.empty()) {
    std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.z.avail_in = static_cast<uInt>(n);
    Status st = s.pump(Z_NO_FLUSH);
    if (!st) {
      s.failed = st.error();
      return st;
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Status gzipStream::close() {
  state& s = *state_;
  if (s.closed) return {};
  if (s.failed) return fail(*s.failed);
  if (!s.started) {
    Status st = s.start();
    if (!st) {
      s.failed = st.error();
      return st;
    }
  }
  s.closed = true;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  Status st = s.pump(Z_FINISH);
  if (!st) s.failed = st.error();
  return st;
}

}  // namespace bugdrop::tar
