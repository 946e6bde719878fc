// The HTTP/1.x server: one listening socket, one thread per connection, the handler
// model of http.h on top of Boost.Beast.
//
// Framing of answers: a body that ended within the first ~2 KiB gets a Content-Length
// (unless the handler set one); a longer one goes chunked for HTTP/1.1 and
// close-delimited for HTTP/1.0. HEAD gets the headers without a body. An unlabelled
// body is labelled "text/plain; charset=utf-8". "100 Continue" goes out at the
// handler's first body read, and never after a final answer has started.
//
// Connections: HTTP/1.1 stays open unless either side says "Connection: close";
// HTTP/1.0 only with "Connection: keep-alive" and a length-delimited answer. After the
// handler the answer is sent, then the unread rest of the body is drained (a client
// still waiting for "100 Continue" is disconnected instead). The server itself refuses,
// in plain text and closing the connection: a malformed request (400), a header over
// 1 MiB or a field over 64 KiB (431), a transfer coding other than chunked (501).
// A request's Context is stopped when its handler returns or its client is found gone.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace bugdrop::http {

class listener;

// A bound, listening socket; close()d by its destructor.
class server {
 public:
  // Binds and listens on address ("host:port", empty host = all addresses).
  [[nodiscard]] static Result<server> listen(std::string_view address);
  server(server&&) noexcept;
  server& operator=(server&&) noexcept;
  ~server();

  // The port actually bound (useful after listening on port 0).
  int port() const;

  // Accepts connections until the listener fails, serving each on its own thread
  // with h; yields the listener's error.
  [[nodiscard]] Error serve(handler h);

 private:
  explicit server(listener* l) : listener_(l) {}
  listener* listener_ = nullptr;
};

// Serves one connected stream socket on the calling thread, request after request,
// until the peer closes it or it fails; then closes fd. For fuzzing and tests that
// drive the server over a socketpair.
void serveSocket(int fd, const handler& h);

}  // namespace bugdrop::http
