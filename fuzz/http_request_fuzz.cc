// The HTTP server's request reading: arbitrary bytes from a client, served over a
// socketpair by the real connection loop, must never crash it, and every request a
// handler sees has a clean path (CONNECT aside) whose escaped form decodes back.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/io.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

using namespace bugdrop;

namespace {

void checkRequest(const http::request& r) {
  if (r.Body == nullptr) std::abort();
  if (r.Method != "CONNECT" && r.Target != "*" && http::cleanRoutePath(r.Path) != r.Path) {
    std::abort();
  }
  auto back = http::unescapePath(r.escapedPath());
  if (!back || *back != r.Path) std::abort();
}

const http::router& routes() {
  static const http::router rt = [] {
    http::router r;
    r.handle("/echo", [](http::responseWriter& w, http::request& req) {
      checkRequest(req);
      auto body = io::readAll(*req.Body);
      if (!body) return http::error(w, body.error().text, 400);
      (void)w.write(*body);
    });
    // Reads a little, answers at length, leaves the rest for the server to drain.
    r.handle("/partial", [](http::responseWriter& w, http::request& req) {
      checkRequest(req);
      char some[10];
      (void)req.Body->read(some);
      (void)w.write(std::string(5000, 'p'));
    });
    r.handle("/early/", [](http::responseWriter& w, http::request& req) {
      checkRequest(req);
      http::error(w, "Content too large", 413);
      w.flush();
      (void)io::readAll(*req.Body);
    });
    r.handle("/", [](http::responseWriter& w, http::request& req) {
      checkRequest(req);
      (void)w.write(req.Path + "?" + http::queryValue(req.RawQuery, "q"));
    });
    return r;
  }();
  return rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::thread feed([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  std::thread drain([&] {
    char buf[65536];
    while (::recv(sv[1], buf, sizeof buf, 0) > 0) {
    }
  });
  http::serveSocket(sv[0], [](http::responseWriter& w, http::request& r) { routes().serve(w, r); });
  feed.join();
  drain.join();
  ::close(sv[1]);
  return 0;
}
