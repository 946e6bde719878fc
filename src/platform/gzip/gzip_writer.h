// gzip compression (RFC 1952, deflate level 6 by default) in front of a writer.
#pragma once

#include <memory>

#include "platform/core/io.h"

namespace bugdrop::gzip {

// Compresses what is written to it into out, as one gzip member whose header has no
// name, comment or modification time.
class gzipWriter final : public io::writer {
 public:
  // size_hint, when known, is the total that will be written: a small one gets a
  // smaller window and buffers (much the same output, far less memory to set up).
  // A wrong hint costs only compression ratio.
  explicit gzipWriter(io::writer& out, int level = 6, std::size_t size_hint = 0);
  ~gzipWriter() override;
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  [[nodiscard]] Status write(std::string_view bytes) override;
  // Sync flush: everything written so far becomes decodable.
  [[nodiscard]] Status flush();
  // Writes the final block and the trailer; later writes fail.
  [[nodiscard]] Status close();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::gzip
