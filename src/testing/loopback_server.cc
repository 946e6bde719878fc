/*
 * Runs a threaded TCP server for tests and offers helpers that read or write a whole stream. The
 * constructor binds, listens and starts an accept thread, which gives each connection its own
 * thread to run serve_ and close the descriptor. stop(), also called by the destructor, ends
 * accepting first and then joins the connection threads.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bugdrop::fixture {

loopbackServer::loopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0) << "socket: " << errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << "bind: " << errno;
  EXPECT_EQ(::listen(fd_, SOMAXCONN), 0) << "listen: " << errno;
  // The address was bound with port 0, so the port actually assigned must be read back.
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port_ = ntohs(addr.sin_port);
  // Started last, since acceptLoop needs fd_ already listening.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

loopbackServer::~loopbackServer() { stop(); }

void loopbackServer::acceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // An interrupted call or a client that gave up early must not end the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    connection_threads_.emplace_back([this, c] {
      serve_(c);
      ::close(c);
    });
  }
}

void loopbackServer::stop() {
  // After a first stop() the thread is no longer joinable, so a second call returns before closing
  // fd_ again.
  if (!accept_thread_.joinable()) return;
  // Wakes the blocked accept; connections already accepted go on to their end.
  ::shutdown(fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(fd_);
  // Needs no lock: the accept thread, which alone adds entries, has already been joined.
  for (auto& t : connection_threads_) t.join();
}

received readUntilClosed(int fd) {
  received out;
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed_by_peer = n == 0;
      return out;
    }
    out.bytes.append(block, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part: if 4 of 10 bytes went, the next round sends the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace bugdrop::fixture
