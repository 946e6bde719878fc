// The wire: where an answer's bytes go. The answer writer sees the abstract wire, so
// its framing can be checked over memory; the server hands it a socketWire.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace bugdrop::http {

class wire {
 public:
  virtual ~wire() = default;
  // Sends every byte of parts, in order. more says file bytes follow at once, so the
  // kernel may hold a small tail back for them.
  [[nodiscard]] virtual Status send(std::initializer_list<std::string_view> parts,
                                    bool more = false) = 0;
  // Sends count bytes of file_fd from offset without copying them through the
  // process. Yields the bytes sent, fewer than count when the file ended early, or
  // the error of a failed read or write. Fails with invalid_argument, having sent
  // nothing, when the file cannot be sent this way.
  [[nodiscard]] virtual Result<int64_t> sendFileRegion(int file_fd, int64_t offset,
                                                       int64_t count) = 0;
  // True once a send failed; every later send fails the same way.
  bool failed() const { return failed_; }
  const Error& failure() const { return failure_; }

 protected:
  std::unexpected<Error> failWith(Error e) {
    failed_ = true;
    failure_ = std::move(e);
    return fail(failure_);
  }

 private:
  bool failed_ = false;
  Error failure_;
};

// A connected stream socket, blocking, closed by the destructor. local and remote
// name the two ends in error texts.
class socketWire final : public wire {
 public:
  socketWire(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

  [[nodiscard]] Status send(std::initializer_list<std::string_view> parts,
                            bool more = false) override;
  [[nodiscard]] Result<int64_t> sendFileRegion(int file_fd, int64_t offset, int64_t count) override;

  // Ends the connection so that an answer already sent survives: closing a socket
  // with unread input makes the kernel send a reset, which can destroy the answer
  // before the client has read it. So stop writing, and read until the client closes
  // or falls silent for a moment.
  void closeGracefully();
  // Ends the connection with a reset, for an answer that cannot be completed and
  // has no framing left to say so.
  void reset();

  int fd() const { return fd_.get(); }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

  // The error of a failed receive, in the same words as a failed send.
  Error readError(int errno_value) const;

 private:
  std::unexpected<Error> failWrite(int errno_value);

  uniqueFd fd_;
  std::string local_;
  std::string remote_;
};

// Hands the pages of this thread's stack below the current frame back to the system.
// A request touches a few pages deep that an idle connection would otherwise keep
// resident for as long as it stays open; with thousands of idle connections that is
// most of their memory. The pages below the stack pointer hold nothing live, and
// come back zero-filled when touched again.
void trimIdleStack();

}  // namespace bugdrop::http
