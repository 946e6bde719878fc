// A loopback HTTP/1.1 peer for tests of the service's HTTP clients: records each
// request (head and body) and answers each with what answer() gives for it, on
// keep-alive connections; a silent peer reads requests and never answers.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.h"

namespace bugdrop::fixture {

class httpPeer {
 public:
  // answer gets each whole request and yields the bytes to send back.
  explicit httpPeer(std::function<std::string(const std::string& request)> answer);
  // Answers every request with reply, or none when silent.
  explicit httpPeer(std::string reply, bool silent = false);
  ~httpPeer() { server_.stop(); }

  std::string url(std::string_view path = "/") const {
    return "http://" + server_.address() + std::string(path);
  }
  int connections() const { return server_.connections(); }
  std::vector<std::string> requests();

 private:
  void serve(int fd);

  std::function<std::string(const std::string&)> answer_;
  bool silent_ = false;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  loopbackServer server_;  // last: stopped before the members serve() uses
};

}  // namespace bugdrop::fixture
