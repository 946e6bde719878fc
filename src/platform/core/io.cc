/*
 * Moves bytes between readers, writers and file descriptors in loops that end at a count of 0 or
 * the first error. copy() and readAll() take 0 as the end of the stream, so a reader that yields 0
 * early cuts their result short without an error.
 */
#include "platform/core/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace bugdrop::io {

Result<std::size_t> stringReader::read(std::span<char> buffer) {
  // With 10 bytes left, a step of 7 and a large buffer, calls yield 7, 3 and then 0.
  std::size_t n = std::min({buffer.size(), rest_.size(), max_step_});
  std::memcpy(buffer.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

copyResult copy(writer& out, reader& in, std::size_t block_size) {
  copyResult result;
  auto block = std::make_unique_for_overwrite<char[]>(block_size);
  for (;;) {
    auto n = in.read(std::span<char>(block.get(), block_size));
    if (!n) {
      result.status = std::unexpected(n.error());
      return result;
    }
    if (*n == 0) return result;
    // Only the first *n bytes are passed on; the rest of the block is uninitialized or left from
    // an earlier read.
    if (auto w = out.write(std::string_view(block.get(), *n)); !w) {
      result.status = w;
      return result;
    }
    result.copied += *n;
  }
}

Status writeToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write took nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(errnoText(errno), std::error_code(errno, std::generic_category()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readAll(reader& in) {
  std::string out;
  char block[16 * 1024];
  for (;;) {
    auto n = in.read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(block, *n);
  }
}

}  // namespace bugdrop::io
