// The gzip member a tarball download is wrapped in: deflate level 6, a header with no
// name, modification time 0 and operating system 255 (unknown), so that the same
// files always give the same bytes.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/io.h"

namespace bugdrop::tar {

class gzipStream final : public io::writer {
 public:
  // Compresses into out, which must outlive the stream. Nothing is written to out
  // before the first write or close.
  explicit gzipStream(io::writer& out);
  ~gzipStream() override;
  gzipStream(const gzipStream&) = delete;
  gzipStream& operator=(const gzipStream&) = delete;

  // Compresses bytes, handing full output blocks to out; yields out's error, which
  // every later call yields again.
  [[nodiscard]] Status write(std::string_view bytes) override;
  // Writes the final block and the trailer (CRC-32 and length). Later writes fail;
  // a second close does nothing.
  [[nodiscard]] Status close();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::tar
