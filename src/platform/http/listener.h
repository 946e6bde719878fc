// The listening socket: an address bound and listened on, and the accept loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace bugdrop::http {

// A connection just accepted, with both ends named for logs and errors.
struct acceptedSocket {
  int fd = -1;
  std::string remote;  // "ip:port" of the peer
  std::string local;
};

class listener {
 public:
  // Binds and listens on address ("host:port", empty host = all addresses).
  [[nodiscard]] static Result<std::unique_ptr<listener>> open(std::string_view address);
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;
  ~listener();

  // The port actually bound (useful after listening on port 0).
  int port() const { return port_; }
  // The bound address as logs show it: "127.0.0.1:9110", "[::]:9110".
  const std::string& name() const { return name_; }

  // Accepts connections and hands each to serve, which owns its descriptor from then
  // on. Out of descriptors or memory, waits and tries again. Yields an empty Error
  // after stop(), else the error that ended accepting.
  [[nodiscard]] Error acceptLoop(const std::function<void(acceptedSocket)>& serve);
  // Makes acceptLoop return; safe from any thread.
  void stop();

 private:
  listener() = default;
  uniqueFd fd_;
  int port_ = 0;
  std::string name_;
  std::atomic<bool> stopped_{false};
};

// The names of a connected socket's two ends, as acceptedSocket holds them.
acceptedSocket describeSocket(int fd);

// Raises the soft limit of open descriptors to the hard one; yields the limit now in
// force.
long raiseFileLimit();

}  // namespace bugdrop::http
