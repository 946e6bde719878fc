// The HTTP/1.x server: one listening socket, the handler model of http.h on top of
// Boost.Beast. A connection waiting for a request waits in one of the worker pool's
// epoll sets (worker_pool.h) and holds no thread; a worker that takes it serves its
// requests inline, with blocking body reads and writes, until no next header is there.
// Answers are framed as answer_writer.h says.
//
// "100 Continue" goes out at the handler's first body read, and never after a final
// answer has started.
//
// Connections: HTTP/1.1 stays open unless either side says "Connection: close";
// HTTP/1.0 only with "Connection: keep-alive" and a length-delimited answer. After the
// handler the answer is sent, then the unread rest of the body is drained (a client
// still waiting for "100 Continue" is disconnected instead). The server itself refuses,
// in plain text and closing the connection: a malformed request (400), a header over
// 1 MiB or a field over 64 KiB (431), a transfer coding other than chunked (501).
// A request's Context is stopped when its handler returns or its client is found gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/http/http.h"

namespace bugdrop::http {

class listener;
class connectionRegistry;

// What a connection may cost at most. A zero time-out or cap turns that limit off.
struct serverLimits {
  // The whole request header must arrive within this, counted from the connection's
  // start or from the first byte of a later request.
  std::chrono::seconds header_timeout{60};
  // A body read, or a write of the answer, that makes no progress for this long ends
  // the connection.
  std::chrono::seconds body_timeout{60};
  std::chrono::seconds send_timeout{60};
  // A connection idle between requests is closed after this.
  std::chrono::seconds keepalive_timeout{75};
  // Connections open at once; beyond it a new connection is closed at once. Lowered,
  // with a log line, when the process may not open enough files for it.
  std::size_t max_connections = 16384;
};

// A bound, listening socket and the connections accepted from it.
class server {
 public:
  // Binds and listens on address ("host:port", empty host = all addresses).
  [[nodiscard]] static Result<server> listen(std::string_view address);
  server(server&&) noexcept;
  server& operator=(server&&) noexcept;
  ~server();

  // The port actually bound (useful after listening on port 0).
  int port() const;

  // Accepts connections, serving them with h on the worker pool, until stop() (then
  // yields an empty Error) or the listener fails (then yields its error); fails at
  // once when the pool cannot start. The pool ends with the last connection.
  [[nodiscard]] Error serve(handler h, serverLimits limits = {});

  // Makes serve() return; connections already open go on. Safe from any thread.
  void stop();

  // Closes the connections that wait for a request and tells the others to close
  // after their current answer; waits until all have ended or deadline has passed.
  // Yields how many are still open.
  std::size_t drain(std::chrono::steady_clock::time_point deadline);

  // Ends every open connection at once, as if each client had gone away: reads and
  // writes fail, so handlers stop and clean up. Safe from any thread.
  void cutOff();

  // How many connections are open now.
  std::size_t openConnections() const;

 private:
  server(std::unique_ptr<listener> l);
  std::unique_ptr<listener> listener_;
  std::shared_ptr<connectionRegistry> connections_;
};

// Serves one connected stream socket on the calling thread, request after request,
// until the peer closes it or it fails; then closes fd. For fuzzing and tests that
// drive the server over a socketpair.
void serveSocket(int fd, const handler& h, const serverLimits& limits = {});

}  // namespace bugdrop::http
