/*
 * Implements closing for the descriptor owner and builds file opening and whole-file reading on
 * it, so early returns leave no descriptor open.
 */
#include "platform/core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bugdrop {

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status uniqueFd::close(std::string_view path) {
  if (fd_ < 0) return {};
  // The descriptor is gone after close() whatever it yields, EINTR included, so it is
  // never retried.
  int rc = ::close(release());
  if (rc != 0) return fail(osError("close", path, errno));
  return {};
}

Result<uniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  // O_CLOEXEC is set in the open itself, leaving no moment in which another thread's exec could
  // inherit the descriptor.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path, errno));
  return uniqueFd(fd);
}

Result<uniqueFd> openRead(const std::string& path, int extra_flags) {
  return openFile(path, O_RDONLY | extra_flags);
}

Result<std::string> readFile(const std::string& path) {
  auto fd = openRead(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    // Zero bytes means end of file. The size is never asked for, so files that report none, as
    // under /proc, are read whole too.
    if (n == 0) return content;
    content.append(block, static_cast<std::size_t>(n));
  }
}

}  // namespace bugdrop
