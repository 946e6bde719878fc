#include "platform/gzip/gzip_reader.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bugdrop::gzip {

namespace {

// RFC 1952 §2.3: the fixed part of a member header, and the flag bits after it.
constexpr std::size_t kHeaderSize = 10;
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;

bool isGzipStart(const std::uint8_t* p) { return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8; }

Error invalidHeader() { return Error{"gzip: invalid header", {}}; }
Error unexpectedEof() { return Error{"unexpected EOF", {}}; }

// The decoder's codes in words a client or an operator can read in a log line.
Error inflateError(int code) {
  switch (code) {
    case ISAL_INCORRECT_CHECKSUM:
      return Error{"gzip: invalid checksum", {}};
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      return invalidHeader();
    case ISAL_INVALID_BLOCK:
      return Error{"gzip: corrupt input: malformed block", {}};
    case ISAL_INVALID_SYMBOL:
      return Error{"gzip: corrupt input: undefined Huffman code", {}};
    case ISAL_INVALID_LOOKBACK:
      return Error{"gzip: corrupt input: back-reference before the start of the data", {}};
    default:
      return Error{"gzip: corrupt input", {}};
  }
}

}  // namespace

struct gzipReader::state {
  state(io::reader& source, std::size_t input_block)
      : in(source),
        input_size(std::max(input_block, kHeaderSize)),
        input(std::make_unique_for_overwrite<std::uint8_t[]>(input_size)) {
    isal_inflate_init(&inflater);
    inflater.next_in = input.get();
    inflater.avail_in = 0;
  }

  std::uint8_t*& next() { return inflater.next_in; }
  std::uint32_t& avail() { return inflater.avail_in; }

  // Reads more of the source behind what is buffered; false at the source's end.
  Result<bool> fill() {
    if (avail() > 0 && next() != input.get()) std::memmove(input.get(), next(), avail());
    next() = input.get();
    auto n = in.read(
        std::span<char>(reinterpret_cast<char*>(input.get()) + avail(), input_size - avail()));
    if (!n) return std::unexpected(n.error());
    avail() += static_cast<std::uint32_t>(*n);
    return *n > 0;
  }

  // Buffers at least n bytes (n <= kHeaderSize); a source ending first is a cut stream.
  Status need(std::size_t n) {
    while (avail() < n) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(unexpectedEof());
    }
    return {};
  }

  void consume(std::size_t n, bool sum) {
    if (sum) header_crc = crc32_gzip_refl(header_crc, next(), n);
    next() += n;
    avail() -= static_cast<std::uint32_t>(n);
  }

  // Buffers the fixed header of the next member and checks it. Yields false when the
  // source ended cleanly before it (no bytes at all).
  Result<bool> checkMemberStart() {
    while (avail() < kHeaderSize) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (avail() == 0) return false;
        return std::unexpected(unexpectedEof());
      }
    }
    if (!isGzipStart(next())) return std::unexpected(invalidHeader());
    return true;
  }

  // Skips a field that runs to a zero byte, or length bytes when length is given.
  Status skipField(bool sum, std::size_t length, bool to_zero) {
    for (;;) {
      if (avail() == 0) {
        if (auto s = need(1); !s) return s;
      }
      if (to_zero) {
        auto* zero = static_cast<std::uint8_t*>(std::memchr(next(), 0, avail()));
        if (zero) {
          consume(static_cast<std::size_t>(zero - next()) + 1, sum);
          return {};
        }
        consume(avail(), sum);
      } else {
        std::size_t n = std::min<std::size_t>(length, avail());
        consume(n, sum);
        length -= n;
        if (length == 0) return {};
      }
    }
  }

  // Reads the member header whose fixed part checkMemberStart buffered, and readies the
  // decoder for the deflate data behind it. The header is ours to read: the decoder
  // then checks the data's CRC-32 and length in the trailer itself.
  Status startMember() {
    const std::uint8_t flags = next()[3];
    if (flags & kFlagsReserved) return std::unexpected(invalidHeader());
    const bool sum = flags & kFlagHeaderCrc;
    header_crc = 0;
    consume(kHeaderSize, sum);
    if (flags & kFlagExtra) {
      if (auto s = need(2); !s) return s;
      const std::size_t length = next()[0] | (std::size_t{next()[1]} << 8);
      consume(2, sum);
      if (length > 0) {
        if (auto s = skipField(sum, length, false); !s) return s;
      }
    }
    if (flags & kFlagName) {
      if (auto s = skipField(sum, 0, true); !s) return s;
    }
    if (flags & kFlagComment) {
      if (auto s = skipField(sum, 0, true); !s) return s;
    }
    if (sum) {
      if (auto s = need(2); !s) return s;
      const std::uint32_t stored = next()[0] | (std::uint32_t{next()[1]} << 8);
      if (stored != (header_crc & 0xffff)) return std::unexpected(invalidHeader());
      consume(2, false);
    }
    std::uint8_t* at = next();
    std::uint32_t left = avail();
    isal_inflate_reset(&inflater);
    inflater.next_in = at;
    inflater.avail_in = left;
    inflater.crc_flag = ISAL_GZIP_NO_HDR_VER;
    return {};
  }

  io::reader& in;
  std::size_t input_size;
  std::unique_ptr<std::uint8_t[]> input;
  inflate_state inflater;
  std::uint32_t header_crc = 0;
  bool member_ended = false;
  bool finished = false;
  Status error;
};

gzipReader::gzipReader(std::unique_ptr<state> s) : state_(std::move(s)) {}
gzipReader::~gzipReader() = default;

Result<std::unique_ptr<gzipReader>> gzipReader::open(io::reader& in, std::size_t input_block) {
  auto s = std::make_unique<state>(in, input_block);
  auto start = s->checkMemberStart();
  if (!start) return std::unexpected(start.error());
  if (!*start) return fail("EOF");
  // The whole header (extra field, name, comment, header CRC) is read now, so that a
  // broken one is refused here rather than at the first read.
  if (auto header = s->startMember(); !header) return std::unexpected(header.error());
  return std::unique_ptr<gzipReader>(new gzipReader(std::move(s)));
}

Result<std::size_t> gzipReader::read(std::span<char> buffer) {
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
      if (auto header = s.startMember(); !header) return stop(header.error());
      s.member_ended = false;
    }
    // The decoder is called before more input is read, even with none left: it may
    // still hold decoded bytes that did not fit the last buffer.
    const std::uint32_t avail_before = s.avail();
    const std::size_t before = produced;
    s.inflater.next_out = reinterpret_cast<std::uint8_t*>(buffer.data() + produced);
    s.inflater.avail_out = static_cast<std::uint32_t>(room - produced);
    const int ret = isal_inflate(&s.inflater);
    produced = room - s.inflater.avail_out;
    if (ret < 0 || ret == ISAL_NEED_DICT) return stop(inflateError(ret));
    if (s.inflater.block_state == ISAL_BLOCK_FINISH) {
      s.member_ended = true;
    } else if (produced == before && s.avail() == avail_before) {
      // The decoder wants more than is buffered before it can go on.
      if (s.avail() == s.input_size) return stop(inflateError(ISAL_INVALID_BLOCK));
      auto more = s.fill();
      if (!more) return stop(more.error());
      if (!*more) return stop(unexpectedEof());
    }
  }
  return produced;
}

}  // namespace bugdrop::gzip
