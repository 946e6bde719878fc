// The listening socket: an address bound and listened on, and the accept loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

// The connection cap the process's descriptor limit can hold: wanted, or lower (with
// a log line) when the open-files limit, less a reserve for files and outbound
// requests, is smaller. 0 (no cap) stays 0.
std::size_t connectionCap(std::size_t wanted);

// Sets the socket's send time-out: a send that moves nothing for this long fails.
// A zero limit leaves the socket without one.
void setSendTimeout(int fd, std::chrono::seconds limit);

// Lets a log line through at most once a second; counts what it held back.
class logThrottle {
 public:
  // Yields true when a line may be logged now, with held set to how many were held
  // back since the last one.
  bool allow(uint64_t& held);

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t held_ = 0;
};

}  // namespace bugdrop::http
