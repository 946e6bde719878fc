/*
 * Plays an HTTP server for tests. Both constructors hand the loopback server a callback to
 * serve(), which cuts whole requests out of a connection's byte stream, records them and sends the
 * answer. Connection threads and the test share requests_, so mutex_ guards it.
 */
#include "testing/http_peer.h"

#include <unistd.h>

namespace bugdrop::fixture {

httpPeer::httpPeer(std::function<std::string(const std::string& request)> answer)
    : answer_(std::move(answer)), server_([this](int fd) { serve(fd); }) {}

httpPeer::httpPeer(std::string reply, bool silent)
    : answer_([reply = std::move(reply)](const std::string&) { return reply; }),
      silent_(silent),
      server_([this](int fd) { serve(fd); }) {}

// Returns a copy made under the lock, so the test can inspect it while connections add more.
std::vector<std::string> httpPeer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void httpPeer::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto cl = buf.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; the cl < end test ignores a match inside the body.
      if (cl != std::string::npos && cl < end) length = std::stoul(buf.substr(cl + 16));
      // With end at 100 and length 20, the request is whole once 124 bytes are there.
      if (buf.size() >= end + 4 + length) {
        std::string request = buf.substr(0, end + 4 + length);
        // Bytes of a following request stay in buf and are examined before the next read, which
        // might otherwise block.
        buf.erase(0, end + 4 + length);
        {
          // Released before answer_ runs, so answer_ may call requests(); it can run on several
          // connection threads at once.
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        if (!silent_) (void)writeAll(fd, answer_(request));
        continue;
      }
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace bugdrop::fixture
