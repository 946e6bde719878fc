// The gzip reader as it was first written on zlib's inflate, kept for the tests only:
// the unit and fuzz tests run it side by side with gzipReader and require the same
// bytes and the same kind of error from both. Never linked into the service.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/core/io.h"

namespace bugdrop::gzip {

class zlibReader final : public io::reader {
 public:
  [[nodiscard]] static Result<std::unique_ptr<zlibReader>> open(io::reader& in,
                                                                std::size_t input_block = 64 *
                                                                                          1024);
  ~zlibReader() override;
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;

 private:
  struct state;
  explicit zlibReader(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

namespace zlib_detail {

inline constexpr std::size_t kHeaderSize = 10;  // RFC 1952 §2.3: the fixed part of a member header

inline bool isGzipStart(const unsigned char* p) {
  return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8;
}

// zlib's messages for a broken header or trailer are its own; clients and logs see the
// same short texts whatever library decoded the stream.
inline Error inflateError(const z_stream& strm, int ret) {
  if (ret == Z_MEM_ERROR) return Error{"gzip: out of memory", {}};
  std::string_view msg = strm.msg ? strm.msg : "";
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return Error{"gzip: invalid checksum", {}};
  }
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "header crc mismatch") {
    return Error{"gzip: invalid header", {}};
  }
  if (msg.empty()) return Error{"gzip: corrupt input", {}};
  return Error{"gzip: corrupt input: " + std::string(msg), {}};
}

}  // namespace zlib_detail

struct zlibReader::state {
  state(io::reader& source, std::size_t input_block)
      : in(source),
        input_size(std::max(input_block, zlib_detail::kHeaderSize)),
        input(std::make_unique_for_overwrite<unsigned char[]>(input_size)) {}
  ~state() {
    if (initialised) inflateEnd(&strm);
  }

  // Reads more of the source behind what is buffered; false at the source's end.
  Result<bool> fill() {
    if (strm.avail_in > 0 && strm.next_in != input.get()) {
      std::memmove(input.get(), strm.next_in, strm.avail_in);
    }
    strm.next_in = input.get();
    auto n = in.read(std::span<char>(reinterpret_cast<char*>(input.get()) + strm.avail_in,
                                     input_size - strm.avail_in));
    if (!n) return std::unexpected(n.error());
    strm.avail_in += static_cast<uInt>(*n);
    return *n > 0;
  }

  // Buffers the fixed header of the next member and checks it. Yields false when the
  // source ended cleanly before it (no bytes at all).
  Result<bool> checkMemberStart() {
    while (strm.avail_in < zlib_detail::kHeaderSize) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (strm.avail_in == 0) return false;
        return std::unexpected(Error{"unexpected EOF", {}});
      }
    }
    if (!zlib_detail::isGzipStart(strm.next_in))
      return std::unexpected(Error{"gzip: invalid header", {}});
    return true;
  }

  io::reader& in;
  std::size_t input_size;
  std::unique_ptr<unsigned char[]> input;
  z_stream strm{};
  gz_header header{};  // zlib keeps a pointer to it until the first member's header is read
  bool initialised = false;
  bool member_ended = false;
  bool finished = false;
  Status error;
};

inline zlibReader::zlibReader(std::unique_ptr<state> s) : state_(std::move(s)) {}
inline zlibReader::~zlibReader() = default;

inline Result<std::unique_ptr<zlibReader>> zlibReader::open(io::reader& in,
                                                            std::size_t input_block) {
  auto s = std::make_unique<state>(in, input_block);
  auto start = s->checkMemberStart();
  if (!start) return std::unexpected(start.error());
  if (!*start) return fail("EOF");
  // windowBits 15 + 16: gzip wrapper only, with zlib checking CRC-32 and ISIZE.
  if (inflateInit2(&s->strm, 15 + 16) != Z_OK) return fail("gzip: out of memory");
  s->initialised = true;

  // Run zlib through the rest of the header (name, comment, extra field, header CRC)
  // now, so that a broken header is refused here rather than at the first read.
  inflateGetHeader(&s->strm, &s->header);
  unsigned char sink;
  while (s->header.done == 0) {
    s->strm.next_out = &sink;
    s->strm.avail_out = 0;
    int ret = inflate(&s->strm, Z_BLOCK);
    if (s->header.done != 0) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(zlib_detail::inflateError(s->strm, ret));
    if (s->strm.avail_in == 0) {
      auto more = s->fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("unexpected EOF");
    }
  }
  return std::unique_ptr<zlibReader>(new zlibReader(std::move(s)));
}

inline Result<std::size_t> zlibReader::read(std::span<char> buffer) {
  state& s = *state_;
  if (!s.error) return std::unexpected(s.error.error());
  if (s.finished || buffer.empty()) return 0;
  const std::size_t room = std::min<std::size_t>(buffer.size(), 1u << 30);
  std::size_t produced = 0;
  // What was decoded before a fault is still handed out; the error comes next.
  auto stop = [&](Error e) -> Result<std::size_t> {
    s.error = std::unexpected(e);
    if (produced > 0) return produced;
    return std::unexpected(std::move(e));
  };
  // The whole buffer is filled before it is handed out, across input reads and
  // members, so that a caller passing each read on writes full blocks.
  while (produced < room) {
    if (s.member_ended) {
      // RFC 1952 §2.2: members may follow one another; anything else after a member
      // is not gzip data and must not pass silently.
      auto next = s.checkMemberStart();
      if (!next) return stop(next.error());
      if (!*next) {
        s.finished = true;
        return produced;
      }
      inflateReset(&s.strm);
      s.member_ended = false;
    }
    if (s.strm.avail_in == 0) {
      auto more = s.fill();
      if (!more) return stop(more.error());
      if (!*more) return stop(Error{"unexpected EOF", {}});
    }
    s.strm.next_out = reinterpret_cast<unsigned char*>(buffer.data() + produced);
    s.strm.avail_out = static_cast<uInt>(room - produced);
    int ret = inflate(&s.strm, Z_NO_FLUSH);
    produced = room - s.strm.avail_out;
    if (ret == Z_STREAM_END) {
      s.member_ended = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return stop(zlib_detail::inflateError(s.strm, ret));
    }
  }
  return produced;
}

}  // namespace bugdrop::gzip
