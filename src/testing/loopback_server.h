// A TCP server on 127.0.0.1 for tests of the service's clients (SMTP, HTTP): bound to
// a port the kernel picks, so no port is chosen and released before use.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bugdrop::fixture {

class loopbackServer {
 public:
  // serve runs on a thread of its own for each accepted connection; the connection is
  // closed when it returns.
  explicit loopbackServer(std::function<void(int fd)> serve);
  ~loopbackServer();
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

  // Stops accepting and waits until every connection's serve has returned. Idempotent.
  void stop();

 private:
  void acceptLoop();

  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

// What reading a connection to its end gave.
struct received {
  std::string bytes;
  bool closed_by_peer = false;  // the peer closed it, as against a read error
};

// Reads fd until the peer closes it or a read fails.
received readUntilClosed(int fd);

// Writes all of bytes to fd; false when the peer went away first.
bool writeAll(int fd, std::string_view bytes);

}  // namespace bugdrop::fixture
