// gzip compression (RFC 1952, deflate level 6 by default) in front of a writer: stored
// logs and the summary, and the tarball download.
#pragma once

#include <memory>

#include "platform/core/io.h"

namespace bugdrop::gzip {

struct gzipOptions {
  int level = 6;
  // When known, the total that will be written: a small one gets a smaller window and
  // buffers (much the same output, far less memory to set up). A wrong hint costs
  // only compression ratio.
  std::size_t size_hint = 0;
  // zlib's hash table size (1 to 9); more memory, a faster match search.
  int mem_level = 8;
  // Header OS byte 255 ("unknown") instead of the system's, so the same input gives
  // the same bytes on every system.
  bool unknown_os = false;
};

// Compresses what is written to it into out, as one gzip member whose header has no
// name, comment or modification time. Compressed bytes reach out in large blocks, at
// a flush and at the close; nothing before the first of these.
class gzipWriter final : public io::writer {
 public:
  explicit gzipWriter(io::writer& out, gzipOptions options = {});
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
