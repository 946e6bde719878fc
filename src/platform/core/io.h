// Byte streams: the reader and writer interfaces that request bodies, decompressors,
// multipart parts and files share, and copy() between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::io {

// A source of bytes read in order.
class reader {
 public:
  virtual ~reader() = default;
  // Reads up to buffer.size() bytes into buffer; yields the count, 0 only at the end
  // of the stream (never for an empty buffer request that could make progress), or
  // the error that stopped the stream. After an error or the end, later calls yield
  // the same outcome again.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// A sink of bytes.
class writer {
 public:
  virtual ~writer() = default;
  // Writes all of bytes, or yields the error that stopped it.
  [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

// A reader over bytes held in memory (which must outlive it). max_step caps each read,
// which tests use to split input across reads at every position.
class stringReader final : public reader {
 public:
  explicit stringReader(std::string_view bytes, std::size_t max_step = SIZE_MAX)
      : rest_(bytes), max_step_(max_step) {}
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
  std::size_t max_step_;
};

// A writer that appends to a string it owns.
class stringWriter final : public writer {
 public:
  [[nodiscard]] Status write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Outcome of copy(): how far it got, and which side failed, if any.
struct copyResult {
  std::size_t copied = 0;
  Status status;  // the first read or write error
};

// Copies everything from in to out in blocks of block_size bytes (one heap buffer
// per call) until in ends or either side fails.
copyResult copy(writer& out, reader& in, std::size_t block_size = 256 * 1024);

// Writes all of bytes to the file descriptor fd, retrying short writes and EINTR;
// yields the errno of the write that failed.
[[nodiscard]] Status writeToFd(int fd, std::string_view bytes);

// Reads in to its end into a string; yields the error that stopped it.
[[nodiscard]] Result<std::string> readAll(reader& in);

}  // namespace bugdrop::io
