#include "platform/http/wire.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bugdrop::http {
namespace {

// A send gathers at most this many pieces (status line and header, chunk size, body,
// chunk end, with room to spare).
constexpr int kMaxParts = 8;
// How long a closing connection waits for the client to stop sending.
constexpr suseconds_t kLingerMicros = 500 * 1000;
// sendfile moves at most this much per call.
constexpr int64_t kSendfileStep = 1 << 30;

}  // namespace

Status socketWire::send(std::initializer_list<std::string_view> parts, bool more) {
  if (failed()) return fail(failure());
  iovec iov[kMaxParts];
  int count = 0;
  for (std::string_view p : parts) {
    if (!p.empty() && count < kMaxParts)
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWrite(errno);
    }
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Error socketWire::readError(int e) const {
  if (e == EAGAIN || e == EWOULDBLOCK) {
    return Error{"read from " + remote_ + ": timed out",
                 std::make_error_code(std::errc::timed_out)};
  }
  return Error{"read from " + remote_ + ": " + errnoText(e),
               std::error_code(e, std::generic_category())};
}

std::unexpected<Error> socketWire::failWrite(int e) {
  // A send time-out on the socket shows as EAGAIN: the client took nothing for that
  // long.
  if (e == EAGAIN || e == EWOULDBLOCK) {
    return failWith(
        Error{"write to " + remote_ + ": timed out", std::make_error_code(std::errc::timed_out)});
  }
  return failWith(Error{"write to " + remote_ + ": " + errnoText(e),
                        std::error_code(e, std::generic_category())});
}

Result<int64_t> socketWire::sendFileRegion(int file_fd, int64_t offset, int64_t count) {
  if (failed()) return fail(failure());
  // sendfile has no MSG_NOSIGNAL: a client gone away would raise SIGPIPE. Blocked on
  // the connection's thread, it only stays pending there and the call fails with
  // EPIPE like sendmsg does.
  thread_local bool sigpipe_blocked = false;
  if (!sigpipe_blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigpipe_blocked = true;
  }
  off_t pos = static_cast<off_t>(offset);
  int64_t sent = 0;
  while (sent < count) {
    auto want = static_cast<std::size_t>(std::min<int64_t>(count - sent, kSendfileStep));
    ssize_t n = ::sendfile(fd_.get(), file_fd, &pos, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) break;  // the file is shorter than it was
    if (errno == EINTR) continue;
    int e = errno;
    if (sent == 0 && (e == EINVAL || e == ENOSYS)) {
      return fail("sendfile: " + errnoText(e), std::make_error_code(std::errc::invalid_argument));
    }
    // EIO and the like come from the file; anything else is the connection.
    if (e == EIO || e == EOVERFLOW || e == ENOMEM) {
      return fail("read: " + errnoText(e), std::error_code(e, std::generic_category()));
    }
    return failWrite(e);
  }
  return sent;
}

// Kept out of line: its scratch buffer would otherwise widen the connection loop's
// frame, which idle connections keep.
[[gnu::noinline]] void socketWire::closeGracefully() {
  ::shutdown(fd_.get(), SHUT_WR);
  timeval tv{0, kLingerMicros};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char scratch[4096];
  while (::recv(fd_.get(), scratch, sizeof scratch, 0) > 0) {
  }
}

void socketWire::reset() {
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

[[gnu::noinline]] void trimIdleStack() {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;
  volatile char marker = 0;
  // Leave room for the frames of the madvise call itself.
  auto here = reinterpret_cast<uintptr_t>(&marker) - 1024;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  uintptr_t end = here & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace bugdrop::http
