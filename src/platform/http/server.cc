#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/core/logger.h"

namespace bugdrop::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The largest request header we read: Go's default of 1 MiB plus its 4 KiB of slack.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Answers that end within this many bytes are sent with a Content-Length.
constexpr std::size_t kAnswerBuffer = 2048;
// Small body writes after the header are gathered up to this size before a send.
constexpr std::size_t kSendBuffer = 16 * 1024;
// Reads of the body go through a buffer this large (smaller ones make Beast read in
// 512-byte steps, several times slower for big uploads).
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
// Connection threads run handlers with modest needs; a small stack keeps thousands of
// idle connections cheap.
constexpr std::size_t kThreadStack = 512 * 1024;
// A connection silent this long between requests gives back its stack pages.
constexpr int kIdleTrimSeconds = 1;

std::string errnoName(int e) { return errnoText(e); }

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "@";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  port = ntohs(a6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d; log them as IPv4.
    in_addr v4;
    std::memcpy(&v4, a6.sin6_addr.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A blocking socket as Beast's synchronous stream. A receive time-out on the socket
// only matters where report_timeouts is set; elsewhere the read just goes on waiting.
class fdStream {
 public:
  explicit fdStream(int fd, bool report_timeouts = false)
      : fd_(fd), report_timeouts_(report_timeouts) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !report_timeouts_) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  bool report_timeouts_;
};

void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Hands the pages of this thread's stack below the current frame back to the system.
// A request touches a few pages deep that an idle connection would otherwise keep
// resident for as long as it stays open; with thousands of idle connections that is
// most of their memory. The pages below the stack pointer hold nothing live, and
// come back zero-filled when touched again.
[[gnu::noinline]] void trimIdleStack() {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;
  volatile char marker = 0;
  // Leave room for the frames of the madvise call itself.
  auto here = reinterpret_cast<uintptr_t>(&marker) - 1024;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  uintptr_t end = here & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The Date header changes once a second; each thread keeps its last rendering.
std::string_view httpDate() {
  struct cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local cache c;
  std::time_t now = std::time(nullptr);
  if (now != c.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm;
    gmtime_r(&now, &tm);
    int n = std::snprintf(c.text, sizeof c.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    c.second = now;
  }
  return std::string_view(c.text, c.size);
}

bool hasToken(const headers& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.values(name)) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (equalFold(t, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || std::strchr("\"(),/;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// The open connection: its socket, the bytes read ahead, and the peer's names.
struct connection {
  int fd = -1;
  std::string remote;
  std::string local;
  beast::flat_buffer buffer;
  Error write_error;
  bool write_failed = false;
  bool trim_stack = false;  // the connection has a thread of its own (see trimIdleStack)
  bool idle_timer = false;  // the idle receive time-out is set

  ~connection() {
    if (fd >= 0) ::close(fd);
  }

  // Sends every byte of parts, in order, with as few system calls as the kernel allows.
  // flags go to sendmsg (MSG_MORE when file bytes follow at once).
  Status send(std::initializer_list<std::string_view> parts, int flags = 0) {
    if (write_failed) return fail(write_error);
    iovec iov[8];
    int count = 0;
    for (std::string_view p : parts) {
      if (!p.empty() && count < 8) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    int first = 0;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<std::size_t>(count - first);
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failWrite(errno);
      }
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  std::unexpected<Error> failWrite(int e) {
    write_failed = true;
    write_error = Error{"write tcp " + local + "->" + remote + ": write: " + errnoName(e),
                        std::error_code(e, std::generic_category())};
    return fail(write_error);
  }

  // Hands count bytes of file_fd from offset to the socket without copying them
  // through user space. Yields the bytes sent, fewer than count when the file ended
  // early; an error for a failed read or write. Fails with EINVAL, having sent
  // nothing, when the file cannot be sent this way.
  Result<int64_t> sendFileRegion(int file_fd, int64_t offset, int64_t count) {
    // sendfile has no MSG_NOSIGNAL: a client gone away would raise SIGPIPE, which
    // ends the process. Blocked on the connection's thread, it only stays pending
    // there and the call fails with EPIPE like sendmsg does.
    thread_local bool sigpipe_blocked = false;
    if (!sigpipe_blocked) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      sigpipe_blocked = true;
    }
    off_t pos = static_cast<off_t>(offset);
    int64_t sent = 0;
    while (sent < count) {
      auto want = static_cast<std::size_t>(std::min<int64_t>(count - sent, 1 << 30));
      ssize_t n = ::sendfile(fd, file_fd, &pos, want);
      if (n > 0) {
        sent += n;
        continue;
      }
      if (n == 0) break;  // the file is shorter than it was
      if (errno == EINTR) continue;
      int e = errno;
      if (sent == 0 && (e == EINVAL || e == ENOSYS)) {
        return fail("sendfile: " + errnoName(e), std::make_error_code(std::errc::invalid_argument));
      }
      // EIO and the like come from the file; anything else is the connection.
      if (e == EIO || e == EOVERFLOW || e == ENOMEM) {
        return fail("read: " + errnoName(e), std::error_code(e, std::generic_category()));
      }
      return failWrite(e);
    }
    return sent;
  }

  // Ends the connection so that an answer already sent survives: closing a socket
  // with unread input makes the kernel send a reset, which can destroy the answer
  // before the client has read it. So stop writing, and read until the client closes
  // or falls silent for a moment. (Kept out of line: its scratch buffer would
  // otherwise widen the connection loop's frame, which idle connections keep.)
  [[gnu::noinline]] void closeGracefully() {
    ::shutdown(fd, SHUT_WR);
    timeval tv{0, 500 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
  }
};

using requestParser = bhttp::request_parser<bhttp::buffer_body>;

}  // namespace

// The copying way, for writers that are not a socket (tests, in-memory answers).
Status responseWriter::sendFile(int fd, int64_t offset, int64_t count) {
  if (count <= 0) return {};
  constexpr int64_t kBlock = 64 * 1024;
  const auto block_size = static_cast<std::size_t>(std::min(count, kBlock));
  auto block = std::make_unique_for_overwrite<char[]>(block_size);
  while (count > 0) {
    auto want =
        static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(block_size)));
    ssize_t n = ::pread(fd, block.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail("read: " + errnoText(errno), std::error_code(errno, std::generic_category()));
    if (n == 0) return fail("EOF");
    if (auto s = write(std::string_view(block.get(), static_cast<std::size_t>(n))); !s) return s;
    offset += n;
    count -= n;
  }
  return {};
}

namespace {

// What the server tells the client on its own, before or instead of a handler.
void refuse(connection& c, int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(body);
  (void)c.send({out});
  c.closeGracefully();
}

std::string refusalBody(int status) {
  return std::to_string(status) + " " + std::string(statusText(status));
}

// The request body as the handler reads it, and the "100 Continue" it may owe.
class bodyReader final : public io::reader {
 public:
  bodyReader(connection& c, requestParser& parser, const responseWriter& answer,
             std::stop_source& stop, bool expect_continue)
      : c_(c), parser_(parser), answer_(answer), stop_(stop), expect_(expect_continue) {}

  [[nodiscard]] Result<std::size_t> read(std::span<char> out) override {
    if (failed_) return fail(error_);
    if (parser_.is_done() || ended_ || out.empty()) return 0;
    if (expect_) {
      // Once an answer has begun the client may be told to stop, so the body must not
      // be asked for any more; it counts as never sent.
      if (answer_.wroteHeader()) {
        ended_ = true;
        return 0;
      }
      expect_ = false;
      if (auto s = c_.send({"HTTP/1.1 100 Continue\r\n\r\n"}); !s) return failWith(s.error());
    }
    started_ = true;
    if (!reserved_) {
      c_.buffer.reserve(kBodyReadBuffer);
      reserved_ = true;
    }
    fdStream stream(c_.fd);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      error_code ec;
      bhttp::read_some(stream, c_.buffer, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = out.size() - body.size;
      if (ec) return failWith(readError(ec));
      if (n > 0) return n;
      if (parser_.is_done()) return 0;
      // Chunk framing alone: no body bytes yet.
    }
  }

  bool done() const { return parser_.is_done(); }
  // True while the client holds its body back for a "100 Continue" not yet sent.
  bool continuePending() const { return expect_ && !parser_.is_done(); }
  // True when the client waits for "100 Continue" that it never got, so its body may
  // or may not follow and the connection's framing is lost.
  bool bodyWithheld() const { return !parser_.is_done() && !started_ && (expect_ || ended_); }

 private:
  Error readError(const error_code& ec) const {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
        ec == net::error::eof) {
      return Error{"unexpected EOF", {}};
    }
    if (ec.category() == boost::system::system_category()) {
      return Error{"read tcp " + c_.local + "->" + c_.remote + ": read: " + errnoName(ec.value()),
                   std::error_code(ec.value(), std::generic_category())};
    }
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
      return Error{"malformed chunked encoding", {}};
    }
    return Error{"http: " + ec.message(), {}};
  }

  std::unexpected<Error> failWith(Error e) {
    failed_ = true;
    error_ = std::move(e);
    // A broken body means the client is gone or confused; cancel its work.
    stop_.request_stop();
    return fail(error_);
  }

  connection& c_;
  requestParser& parser_;
  const responseWriter& answer_;
  std::stop_source& stop_;
  bool expect_;
  bool started_ = false;
  bool ended_ = false;
  bool reserved_ = false;
  bool failed_ = false;
  Error error_;
};

// How the request wants its answer framed and whether it allows another request.
struct requestTraits {
  bool head = false;
  bool http11 = true;
  bool client_close = false;       // 1.1 "Connection: close", or 1.0 without keep-alive
  bool http10_keep_alive = false;  // 1.0 with "Connection: keep-alive"
};

class answerWriter final : public responseWriter {
 public:
  answerWriter(connection& c, requestTraits t, std::stop_source& stop)
      : c_(c), traits_(t), stop_(stop) {}

  headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    if (auto cl = header_.get("Content-Length")) {
      int64_t v = -1;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && end == cl->data() + cl->size() && v >= 0 && !cl->empty()) {
        declared_ = v;
      } else {
        log::println("http: invalid Content-Length of \"" + std::string(*cl) + "\"");
        header_.remove("Content-Length");
      }
    }
  }

  [[nodiscard]] Status write(std::string_view bytes) override {
    if (!wrote_header_) writeHeader(200);
    if (c_.write_failed) return fail(c_.write_error);
    if (!bodyAllowedForStatus(status_)) {
      return fail("http: request method or response status code does not allow body");
    }
    if (bytes.empty()) return {};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
      return fail("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(bytes.size());
    if (!committed_) {
      if (held_ + bytes.size() <= kAnswerBuffer) {
        held_ += bytes.size();
        if (!traits_.head) out_.append(bytes);
        return {};
      }
      held_ += bytes.size();
      if (auto s = commit(false); !s) return s;
    }
    return sendBody(bytes);
  }

  [[nodiscard]] Status sendFile(int fd, int64_t offset, int64_t count) override {
    if (!wrote_header_) writeHeader(200);
    if (c_.write_failed) return fail(c_.write_error);
    if (!bodyAllowedForStatus(status_)) {
      return fail("http: request method or response status code does not allow body");
    }
    if (count <= 0) return {};
    if (declared_ >= 0 && written_ + count > declared_) {
      return fail("http: wrote more than the declared Content-Length");
    }
    if (traits_.head) {
      // Nothing is sent, as for write(); the file need not even be read.
      written_ += count;
      if (!committed_) held_ += static_cast<std::size_t>(count);
      return {};
    }
    // Chunk framing around a region of unknown outcome would break if the file came
    // up short, and a small region is cheaper copied behind the header in one send.
    if (declared_ < 0 || out_.size() + static_cast<std::size_t>(count) <= kSendBuffer) {
      return responseWriter::sendFile(fd, offset, count);
    }
    if (!committed_) {
      held_ += static_cast<std::size_t>(count);
      if (auto s = commit(false); !s) return s;
    }
    if (!out_.empty()) {
      Status s = c_.send({out_}, MSG_MORE);
      out_.clear();
      if (!s) {
        stop_.request_stop();
        return s;
      }
    }
    auto sent = c_.sendFileRegion(fd, offset, count);
    if (!sent && sent.error().code == std::errc::invalid_argument) {
      // A file system without sendfile support: nothing went out, copy instead.
      return responseWriter::sendFile(fd, offset, count);
    }
    if (!sent) {
      stop_.request_stop();
      return fail(sent.error());
    }
    written_ += *sent;
    if (*sent < count) return fail("EOF");
    return {};
  }

  void flush() override {
    if (!wrote_header_) writeHeader(200);
    if (!committed_) {
      (void)commit(false);
    }
    sendHeld();
  }

  bool wroteHeader() const override { return wrote_header_; }

  // The client will get no clean end of this request: say so in the answer.
  void mustClose() { close_ = true; }
  void setBody(const bodyReader* body) { body_ = body; }

  // Completes the answer after the handler; yields whether the connection may carry
  // another request.
  bool finish() {
    if (!wrote_header_) writeHeader(200);
    if (!committed_) {
      (void)commit(true);
    } else if (chunked_) {
      out_.append("0\r\n\r\n");
    }
    sendHeld();
    bool short_body =
        declared_ >= 0 && written_ < declared_ && !traits_.head && bodyAllowedForStatus(status_);
    return !close_ && !short_body && !c_.write_failed;
  }

 private:
  // Puts the status line and the header into out_, ahead of any held body bytes,
  // and fixes the framing. done says the handler has finished, so held_ is the whole
  // body.
  Status commit(bool done) {
    committed_ = true;
    const bool no_body = traits_.head || !bodyAllowedForStatus(status_);
    header_.remove("Transfer-Encoding");
    if (!bodyAllowedForStatus(status_)) {
      header_.remove("Content-Length");
      declared_ = -1;
      if (status_ == 304) header_.remove("Content-Type");
    }

    bool has_length = declared_ >= 0;
    std::string length_field;
    if (!has_length && done && bodyAllowedForStatus(status_) && (!traits_.head || held_ > 0)) {
      length_field = std::to_string(held_);
      has_length = true;
    }
    if (!has_length && !no_body) {
      if (traits_.http11) {
        chunked_ = true;
      } else {
        close_ = true;  // HTTP/1.0 has no other way to mark the end
      }
    }

    if (traits_.client_close || hasToken(header_, "Connection", "close")) close_ = true;
    // Once the answer is out, "100 Continue" can no longer be sent, so a body held
    // back for it never arrives at a known place.
    if (body_ && body_->continuePending()) close_ = true;
    bool keep_10 = false;
    if (!traits_.http11) {
      keep_10 = traits_.http10_keep_alive && has_length && !close_;
      if (!keep_10) close_ = true;
    }

    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(std::to_string(status_)).push_back(' ');
    std::string_view text = statusText(status_);
    if (text.empty()) {
      head.append("status code ").append(std::to_string(status_));
    } else {
      head.append(text);
    }
    head.append("\r\n");
    for (const auto& f : header_.fields()) {
      if (!validFieldName(f.name)) continue;
      if (close_ && equalFold(f.name, "Connection")) continue;
      head.append(f.name).append(": ");
      // A line break in a value would let it forge further fields or a second answer.
      for (char ch : f.value) head.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
      head.append("\r\n");
    }
    if (!header_.has("Content-Type") && bodyAllowedForStatus(status_) && held_ > 0) {
      head.append("Content-Type: text/plain; charset=utf-8\r\n");
    }
    if (!header_.has("Date")) head.append("Date: ").append(httpDate()).append("\r\n");
    if (!length_field.empty()) head.append("Content-Length: ").append(length_field).append("\r\n");
    if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
    if (close_ && traits_.http11) head.append("Connection: close\r\n");
    if (keep_10) head.append("Connection: keep-alive\r\n");
    head.append("\r\n");

    if (no_body) out_.clear();
    if (chunked_ && !out_.empty()) {
      std::string body = std::move(out_);
      out_ = std::move(head);
      appendChunk(body);
    } else {
      head.append(out_);
      out_ = std::move(head);
    }
    if (out_.size() >= kSendBuffer) return sendHeld();
    return {};
  }

  void appendChunk(std::string_view bytes) {
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    out_.append(size, end).append("\r\n").append(bytes).append("\r\n");
  }

  Status sendBody(std::string_view bytes) {
    if (traits_.head) return {};
    if (out_.size() + bytes.size() + 32 <= kSendBuffer) {
      if (chunked_) {
        appendChunk(bytes);
      } else {
        out_.append(bytes);
      }
      return {};
    }
    // Large writes go straight from the caller's memory behind what is held.
    Status s;
    if (chunked_) {
      char size[24];
      auto [end, ec] = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      s = c_.send(
          {out_, std::string_view(size, static_cast<std::size_t>(end - size)), bytes, "\r\n"});
    } else {
      s = c_.send({out_, bytes});
    }
    out_.clear();
    if (!s) stop_.request_stop();
    return s;
  }

  Status sendHeld() {
    if (out_.empty()) return {};
    Status s = c_.send({out_});
    out_.clear();
    if (!s) stop_.request_stop();
    return s;
  }

  connection& c_;
  requestTraits traits_;
  std::stop_source& stop_;
  const bodyReader* body_ = nullptr;
  headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  int64_t declared_ = -1;  // the handler's own Content-Length, -1 when none
  int64_t written_ = 0;
  std::size_t held_ = 0;  // body bytes written before the header went out
  std::string out_;       // bytes ready to go on the wire
};

// Inspects the raw header before Beast does. Beast takes a body with an unknown
// transfer coding as empty and parses it as the next request (request smuggling),
// and it rejects an empty Content-Length or one next to chunked coding, which are
// both answered here as "no Content-Length". Yields the header to parse (rewritten
// when a field had to go) or the status to refuse with.
struct headerCheck {
  int refuse_status = 0;
  std::string rewritten;  // empty when the header can be parsed as received
};

std::string_view trimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

headerCheck checkHeader(std::string_view head) {
  headerCheck out;
  int te_count = 0;
  std::string_view te_value;
  int cl_count = 0;
  int cl_empty = 0;
  std::size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return out;
  pos += 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOws(line.substr(colon + 1));
    if (equalFold(name, "Transfer-Encoding")) {
      ++te_count;
      te_value = value;
    } else if (equalFold(name, "Content-Length")) {
      ++cl_count;
      if (value.empty()) ++cl_empty;
    }
  }
  if (te_count > 1 || (te_count == 1 && !equalFold(te_value, "chunked"))) {
    out.refuse_status = 501;
    return out;
  }
  // With chunked coding the length is the chunks' business (RFC 7230 section 3.3.3).
  bool drop_lengths = (te_count == 1 && cl_count > 0) || (cl_count > 0 && cl_empty == cl_count);
  if (!drop_lengths) return out;
  pos = head.find("\r\n") + 2;
  out.rewritten.assign(head.substr(0, pos));
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end + 2 - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), "Content-Length")) {
      continue;
    }
    out.rewritten.append(line);
  }
  return out;
}

// Reads until the buffer holds a whole request header; yields its length (through
// the blank line), 0 when the connection closed or failed first, or -1 when the header
// is too large.
long readHeaderBytes(connection& c) {
  fdStream stream(c.fd, true);
  if (c.trim_stack && !c.idle_timer) {
    setReceiveTimeout(c.fd, kIdleTrimSeconds);
    c.idle_timer = true;
  }
  std::size_t searched = 0;
  for (;;) {
    // Blank lines ahead of a request are tolerated (RFC 7230 section 3.5).
    auto* data = static_cast<const char*>(c.buffer.data().data());
    std::size_t skip = 0;
    while (skip + 1 < c.buffer.size() && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
    if (skip) {
      c.buffer.consume(skip);
      searched = 0;
      continue;
    }
    std::string_view have(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
    std::size_t from = searched >= 3 ? searched - 3 : 0;
    if (auto end = have.find("\r\n\r\n", from); end != std::string_view::npos) {
      return static_cast<long>(end + 4);
    }
    searched = have.size();
    if (have.size() > kHeaderLimit) return -1;
    error_code ec;
    std::size_t want = std::max<std::size_t>(512, c.buffer.capacity() - c.buffer.size());
    want = std::min<std::size_t>(want, 64 * 1024);
    std::size_t n = stream.read_some(c.buffer.prepare(want), ec);
    if (ec.category() == boost::system::system_category() &&
        (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK)) {
      // Idle (or a header stalled half-way): shed the stack and wait without a timer.
      if (c.buffer.size() == 0) trimIdleStack();
      setReceiveTimeout(c.fd, 0);
      c.idle_timer = false;
      continue;
    }
    if (ec) return 0;
    c.buffer.commit(n);
  }
}

void serveConnection(connection& c, const handler& h) {
  for (;;) {
    long header_size = readHeaderBytes(c);
    if (header_size == 0) return;
    if (header_size < 0) return refuse(c, 431, refusalBody(431));

    std::string_view raw(static_cast<const char*>(c.buffer.data().data()),
                         static_cast<std::size_t>(header_size));
    headerCheck check = checkHeader(raw);
    if (check.refuse_status == 501) return refuse(c, 501, "Unsupported transfer encoding");

    auto parser = std::make_unique<requestParser>();
    parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser->body_limit(boost::none);
    error_code ec;
    try {
      std::string_view feed = check.rewritten.empty() ? raw : std::string_view(check.rewritten);
      parser->put(net::buffer(feed.data(), feed.size()), ec);
    } catch (const std::length_error&) {
      // Beast keeps field sizes in 16 bits and throws for a longer one.
      return refuse(c, 431, refusalBody(431));
    }
    if (ec == bhttp::error::header_limit) return refuse(c, 431, refusalBody(431));
    if (ec || !parser->is_header_done()) return refuse(c, 400, refusalBody(400));
    c.buffer.consume(static_cast<std::size_t>(header_size));

    auto& msg = parser->get();
    request r;
    unsigned version = msg.version();
    r.VersionMajor = static_cast<int>(version / 10);
    r.VersionMinor = static_cast<int>(version % 10);
    if (r.VersionMajor != 1) return refuse(c, 505, refusalBody(505));
    r.Method = std::string(msg.method_string());
    r.Target = std::string(msg.target());
    if (!parseRequestTarget(r)) return refuse(c, 400, refusalBody(400));
    for (const auto& f : msg) r.Header.add(std::string(f.name_string()), std::string(f.value()));
    if (!parser->chunked() && parser->content_length()) {
      r.ContentLength = static_cast<int64_t>(*parser->content_length());
    }
    r.RemoteAddr = c.remote;

    requestTraits traits;
    traits.head = r.Method == "HEAD";
    traits.http11 = r.VersionMinor >= 1;
    if (traits.http11) {
      traits.client_close = hasToken(r.Header, "Connection", "close");
    } else {
      traits.http10_keep_alive = hasToken(r.Header, "Connection", "keep-alive");
      traits.client_close = !traits.http10_keep_alive;
    }
    bool expect_continue =
        traits.http11 && equalFold(r.Header.value("Expect"), "100-continue") && !parser->is_done();

    std::stop_source stop;
    r.Context = stop.get_token();
    answerWriter answer(c, traits, stop);
    bodyReader body(c, *parser, answer, stop, expect_continue);
    answer.setBody(&body);
    r.Body = &body;

    h(answer, r);
    stop.request_stop();

    // A client still waiting for "100 Continue" may send its body late or never, so
    // the next request's start cannot be found: close instead of draining.
    if (body.bodyWithheld()) answer.mustClose();
    bool keep = answer.finish();
    if (keep && !body.done()) {
      auto scratch = std::make_unique_for_overwrite<char[]>(kBodyReadBuffer);
      for (;;) {
        auto n = body.read(std::span<char>(scratch.get(), kBodyReadBuffer));
        if (!n || *n == 0) break;
      }
      keep = body.done();
    }
    if (!keep) return c.closeGracefully();
    // A big upload grew the read buffer; an idle connection should not keep it.
    if (c.buffer.capacity() > 16 * 1024 && c.buffer.size() < 4096) c.buffer.shrink_to_fit();
  }
}

struct threadStart {
  std::unique_ptr<connection> conn;
  std::shared_ptr<const handler> h;
};

// Nothing may escape a connection's thread: one failing request must not end the
// process. Running out of memory is the exception, as nothing sane is left to do.
void runConnection(connection& c, const handler& h) {
  try {
    serveConnection(c, h);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log::println("http: panic serving " + c.remote + ":", std::string_view(e.what()));
  } catch (...) {
    log::println("http: panic serving " + c.remote + ":", "unknown exception");
  }
}

void* connectionThread(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  runConnection(*start->conn, *start->h);
  return nullptr;
}

std::string joinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

void raiseFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<int> parsePort(std::string_view address, std::string_view port) {
  if (port.empty()) return 0;
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value < 0 || value > 65535) {
      return fail("listen tcp: address " + std::string(address) + ": invalid port");
    }
    return value;
  }
  if (ec == std::errc::result_out_of_range) {
    return fail("listen tcp: address " + std::string(address) + ": invalid port");
  }
  std::string name(port);
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return fail("listen tcp: lookup tcp/" + name + ": unknown port");
}

}  // namespace

class listener {
 public:
  int fd = -1;
  int port = 0;
  std::string name;  // as Go prints a TCP address: "127.0.0.1:9110", "[::]:9110"
  ~listener() {
    if (fd >= 0) ::close(fd);
  }
};

Result<server> server::listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail("listen tcp: " + hp.error().text);
  auto port = parsePort(address, hp->port);
  if (!port) return fail(port.error());

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  bool dual_stack = false;
  if (hp->host.empty()) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(*port));
    ss_len = sizeof a6;
    dual_stack = true;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(*port);
    int rc = getaddrinfo(hp->host.c_str(), service.c_str(), &hints, &found);
    if ((rc != 0 || !found) && equalFold(hp->host, "localhost")) {
      // "localhost" is loopback whatever the resolver says (RFC 6761 section 6.3);
      // minimal systems and containers often have no hosts file to tell it.
      rc = getaddrinfo("127.0.0.1", service.c_str(), &hints, &found);
    }
    if (rc != 0 || !found) {
      return fail("listen tcp: lookup " + hp->host + ": no such host");
    }
    // Like Go, prefer an IPv4 address when a name resolves to both families.
    const addrinfo* pick = found;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ss_len = pick->ai_addrlen;
    freeaddrinfo(found);
  }

  raiseFileLimit();
  auto l = std::make_unique<listener>();
  l->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0 && dual_stack) {
    // No IPv6 here: all IPv4 addresses instead.
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    a4 = sockaddr_in{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(*port));
    ss_len = sizeof a4;
    dual_stack = false;
    l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  std::string shown = hp->host.empty() ? ":" + std::to_string(*port) : sockaddrText(ss);
  if (l->fd < 0) return fail("listen tcp " + shown + ": socket: " + errnoName(errno));
  int one = 1;
  ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) {
    int zero = 0;
    ::setsockopt(l->fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    return fail("listen tcp " + shown + ": bind: " + errnoName(errno),
                std::error_code(errno, std::generic_category()));
  }
  if (::listen(l->fd, SOMAXCONN) != 0) {
    return fail("listen tcp " + shown + ": listen: " + errnoName(errno),
                std::error_code(errno, std::generic_category()));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  l->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  l->name =
      hp->host.empty() ? joinHostPort(dual_stack ? "::" : "0.0.0.0", l->port) : sockaddrText(bound);
  return server(l.release());
}

server::server(server&& other) noexcept : listener_(other.listener_) { other.listener_ = nullptr; }

server& server::operator=(server&& other) noexcept {
  if (this != &other) {
    delete listener_;
    listener_ = other.listener_;
    other.listener_ = nullptr;
  }
  return *this;
}

server::~server() { delete listener_; }

int server::port() const { return listener_ ? listener_->port : 0; }

void serveSocket(int fd, const handler& h) {
  connection c;
  c.fd = fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  c.remote = sockaddrText(ss);
  len = sizeof ss;
  ss = sockaddr_storage{};
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  c.local = sockaddrText(ss);
  runConnection(c, h);
}

Error server::serve(handler h) {
  auto shared = std::make_shared<const handler>(std::move(h));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener_->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end, as a
        // server that stops on a busy moment would be worse.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::println("http: Accept error: accept tcp " + listener_->name +
                         ": accept: " + errnoName(e) + "; retrying in",
                     std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      pthread_attr_destroy(&attr);
      return Error{"accept tcp " + listener_->name + ": accept: " + errnoName(e),
                   std::error_code(e, std::generic_category())};
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto start = std::make_unique<threadStart>();
    start->conn = std::make_unique<connection>();
    start->conn->fd = fd;
    start->conn->trim_stack = true;
    start->conn->remote = sockaddrText(peer);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    start->conn->local = sockaddrText(local);
    start->h = shared;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connectionThread, start.get());
    if (rc != 0) {
      log::println("http: cannot serve " + start->conn->remote + ":", errnoName(rc));
      continue;  // start's destructor closes the connection
    }
    (void)start.release();
  }
}

}  // namespace bugdrop::http
