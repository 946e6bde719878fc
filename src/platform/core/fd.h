// File descriptors: one owner that closes, and the opening and whole-file reading
// every module shares, each failure as the "OP PATH: REASON" error of osError().
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "platform/core/error.h"

namespace bugdrop {

// Owns a file descriptor and closes it when destroyed. A close whose outcome matters
// (a file just written) goes through close(path), which reports the failure.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& other) noexcept : fd_(other.release()) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor, ignoring the outcome, and takes fd.
  void reset(int fd = -1);
  // Closes the descriptor; yields "close PATH: REASON" when the system reports a
  // failure (on some file systems the first sign that written data did not fit).
  [[nodiscard]] Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// Opens path with flags (O_CLOEXEC added) and mode, retrying EINTR.
[[nodiscard]] Result<uniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Opens path for reading; extra_flags adds e.g. O_NONBLOCK.
[[nodiscard]] Result<uniqueFd> openRead(const std::string& path, int extra_flags = 0);

// Reads the whole file at path.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace bugdrop
