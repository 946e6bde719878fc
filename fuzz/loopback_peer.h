// A loopback TCP peer for fuzz targets whose input is what a server says. It listens
// on 127.0.0.1 at a port of its own for the life of the process; exchange() accepts
// the connections a client call makes, sends each the script, half-closes and reads
// until the client hangs up or the call has returned. Unlike fixture::loopbackServer,
// which keeps a thread per connection until it stops, each exchange's thread is
// joined at its end, so millions of inputs hold no threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

namespace bugdrop::fuzzing {

class scriptedPeer {
 public:
  scriptedPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  scriptedPeer(const scriptedPeer&) = delete;
  scriptedPeer& operator=(const scriptedPeer&) = delete;

  int port() const { return port_; }

  // Runs client() while serving script to every connection it makes.
  template <class F>
  void exchange(std::string_view script, F client) {
    std::thread server([&] {
      while (readable(fd_)) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        bool more = serve(conn, script);
        ::close(conn);
        if (!more) return;
      }
    });
    client();
    char byte = 0;
    if (::write(wake_[1], &byte, 1) != 1) std::abort();
    server.join();
    if (::read(wake_[0], &byte, 1) != 1) std::abort();
  }

 private:
  // Waits until fd can be read; false once the client call has returned.
  bool readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  // Sends script and reads until the client hangs up; false when the call returned
  // first.
  bool serve(int conn, std::string_view script) const {
    while (!script.empty()) {
      ssize_t n = ::send(conn, script.data(), script.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      script.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(conn, SHUT_WR);
    char buf[4096];
    while (readable(conn)) {
      if (::recv(conn, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace bugdrop::fuzzing
