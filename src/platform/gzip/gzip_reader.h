// gzip decompression as a reader: concatenated members read as one stream, each
// member's CRC-32 and length checked at its end.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/core/io.h"

namespace bugdrop::gzip {

class gzipReader final : public io::reader {
 public:
  // Reads and checks the first member's header from in at once. Fails with "EOF" for
  // an empty stream, "unexpected EOF" for one cut inside the header, and
  // "gzip: invalid header" for anything that is not gzip. in is read input_block
  // bytes at a time.
  [[nodiscard]] static Result<std::unique_ptr<gzipReader>> open(io::reader& in,
                                                                std::size_t input_block = 64 *
                                                                                          1024);
  ~gzipReader() override;

  // Fills buffer with decompressed bytes, short only at the end of the stream or
  // before an error; a checksum or length mismatch, a stream cut short, or trailing
  // bytes that do not start another member are read errors, yielded after the bytes
  // decoded before them.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;

 private:
  struct state;
  explicit gzipReader(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::gzip
