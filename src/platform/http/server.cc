#include "platform/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "platform/core/logger.h"
#include "platform/http/answer_writer.h"
#include "platform/http/header_check.h"
#include "platform/http/listener.h"
#include "platform/http/wire.h"

namespace bugdrop::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The largest request header we read: 1 MiB plus 4 KiB of slack.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Reads of the body go through a buffer this large (smaller ones make Beast read in
// 512-byte steps, several times slower for big uploads).
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
// A header is read in steps of at least this and at most kHeaderStep bytes.
constexpr std::size_t kHeaderMinStep = 512;
constexpr std::size_t kHeaderStep = 64 * 1024;
// After a request the read buffer keeps at most this much room when idle.
constexpr std::size_t kIdleBufferKeep = 16 * 1024;
constexpr std::size_t kIdleBufferUsed = 4096;
// Connection threads run handlers with modest needs; a small stack keeps thousands of
// idle connections cheap.
constexpr std::size_t kThreadStack = 512 * 1024;
// A connection silent this long between requests gives back its stack pages.
constexpr int kIdleTrimSeconds = 1;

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

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

timeval toTimeval(milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

struct connection;

}  // namespace

// The open connections of a server, so that it can count them and end them.
class connectionRegistry {
 public:
  void add(connection* c) {
    std::lock_guard lock(mu_);
    open_.insert(c);
  }
  void remove(connection* c) {
    std::lock_guard lock(mu_);
    open_.erase(c);
    if (open_.empty()) ended_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  bool closing() const { return closing_.load(); }
  std::size_t drain(std::chrono::steady_clock::time_point deadline);
  void cutOff();

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_set<connection*> open_;
  std::atomic<bool> closing_{false};
};

namespace {

// The open connection: its socket, the bytes read ahead, and its place in the
// server's registry.
struct connection {
  connection(acceptedSocket s, std::shared_ptr<connectionRegistry> r)
      : wire(s.fd, std::move(s.local), std::move(s.remote)), registry(std::move(r)) {
    if (registry) registry->add(this);
  }
  // Leaves the registry before the socket closes, so a drain never touches a
  // descriptor number that may already belong to someone else.
  ~connection() {
    if (registry) registry->remove(this);
  }

  bool closing() const { return registry && registry->closing(); }

  // Marks the connection as waiting for a request (or not); yields false when the
  // server is closing connections, so it should not wait at all.
  bool setIdle(bool value) {
    idle.store(value);
    return !(value && closing());
  }

  // Sets the socket's receive time-out, with a system call only when it changes
  // (zero: wait for ever).
  void receiveTimeout(milliseconds ms) {
    if (ms == receive_timeout) return;
    receive_timeout = ms;
    timeval tv = toTimeval(ms);
    ::setsockopt(wire.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  socketWire wire;
  std::shared_ptr<connectionRegistry> registry;
  serverLimits limits;
  beast::flat_buffer buffer;
  std::atomic<bool> idle{false};
  bool trim_stack = false;  // the connection has a thread of its own (see trimIdleStack)
  bool served = false;      // a request has been answered: waiting now is keep-alive
  milliseconds receive_timeout{0};
};

}  // namespace

std::size_t connectionRegistry::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closing_.store(true);
  // A connection waiting for a request sees its read end at once; one that is busy
  // sees closing() after its answer.
  for (connection* c : open_) {
    if (c->idle.load()) ::shutdown(c->wire.fd(), SHUT_RD);
  }
  ended_.wait_until(lock, deadline, [&] { return open_.empty(); });
  return open_.size();
}

void connectionRegistry::cutOff() {
  std::lock_guard lock(mu_);
  closing_.store(true);
  for (connection* c : open_) ::shutdown(c->wire.fd(), SHUT_RDWR);
}

namespace {

using requestParser = bhttp::request_parser<bhttp::buffer_body>;

// What the server tells the client on its own, before or instead of a handler.
void refuse(connection& c, int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(body);
  (void)c.wire.send({out});
  c.wire.closeGracefully();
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
      if (auto s = c_.wire.send({"HTTP/1.1 100 Continue\r\n\r\n"}); !s) return failWith(s.error());
    }
    started_ = true;
    if (!reserved_) {
      c_.buffer.reserve(kBodyReadBuffer);
      reserved_ = true;
    }
    // A body that makes no progress for the time-out ends the request, as a client
    // gone away would.
    c_.receiveTimeout(c_.limits.body_timeout);
    fdStream stream(c_.wire.fd(), true);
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
    if (ec.category() == boost::system::system_category()) return c_.wire.readError(ec.value());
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

// Reads until the buffer holds a whole request header; yields its length (through
// the blank line), 0 when the connection closed, failed or ran out of time first, or
// -1 when the header is too large.
//
// Time: a fresh connection has header_timeout for its first header; between requests
// a connection may stay idle for keepalive_timeout, and once a request's first byte
// has come its header has header_timeout. An idle connection sheds its stack after a
// second (trimIdleStack). The socket's receive time-out is set to whichever comes
// first, so a steady stream of quick requests makes no extra system calls.
long readHeaderBytes(connection& c) {
  fdStream stream(c.wire.fd(), true);
  const auto& lim = c.limits;
  auto start = clock::now();
  auto deadlineFor = [&](std::chrono::seconds limit) {
    return limit.count() > 0 ? start + limit : clock::time_point::max();
  };
  bool waiting = c.buffer.size() == 0;
  clock::time_point deadline =
      deadlineFor(waiting && c.served ? lim.keepalive_timeout : lim.header_timeout);
  bool trim_pending = c.trim_stack;
  std::size_t searched = 0;
  for (;;) {
    // Blank lines ahead of a request are tolerated (RFC 9112 section 2.2).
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
    if (waiting && c.buffer.size() > 0) {
      // The next request has begun: its header now has header_timeout.
      waiting = false;
      start = clock::now();
      deadline = deadlineFor(lim.header_timeout);
    }
    auto now = clock::now();
    if (now >= deadline) return 0;
    milliseconds wait{0};
    if (deadline != clock::time_point::max()) {
      wait = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - now));
    }
    if (trim_pending && waiting) {
      milliseconds trim = std::chrono::seconds(kIdleTrimSeconds);
      if (wait.count() == 0 || trim < wait) wait = trim;
    }
    c.receiveTimeout(wait);

    error_code ec;
    std::size_t want = std::max(kHeaderMinStep, c.buffer.capacity() - c.buffer.size());
    want = std::min(want, kHeaderStep);
    if (waiting && !c.setIdle(true)) return 0;
    std::size_t n = stream.read_some(c.buffer.prepare(want), ec);
    if (waiting) c.setIdle(false);
    if (ec.category() == boost::system::system_category() &&
        (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK)) {
      if (trim_pending && waiting) {
        trimIdleStack();
        trim_pending = false;
      }
      continue;  // the deadline is checked above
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
    if (check.refuse_status)
      return refuse(c, check.refuse_status, refusalBody(check.refuse_status));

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
    if (ec || !parser->is_header_done() || check.bad_host) return refuse(c, 400, refusalBody(400));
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
    r.RemoteAddr = c.wire.remote();

    requestTraits traits;
    traits.head = r.Method == "HEAD";
    traits.http11 = r.VersionMinor >= 1;
    if (traits.http11) {
      traits.client_close = r.Header.hasToken("Connection", "close");
    } else {
      traits.http10_keep_alive = r.Header.hasToken("Connection", "keep-alive");
      traits.client_close = !traits.http10_keep_alive;
    }
    // A server that is shutting down answers and then closes.
    if (c.closing()) traits.client_close = true;
    bool expect_continue =
        traits.http11 && equalFold(r.Header.value("Expect"), "100-continue") && !parser->is_done();

    std::stop_source stop;
    r.Context = stop.get_token();
    answerWriter answer(c.wire, traits, stop);
    bodyReader body(c, *parser, answer, stop, expect_continue);
    answer.onContinuePending([&body] { return body.continuePending(); });
    if (check.close_after) answer.mustClose();
    r.Body = &body;

    h(answer, r);
    stop.request_stop();

    // A client still waiting for "100 Continue" may send its body late or never, so
    // the next request's start cannot be found: close instead of draining.
    if (body.bodyWithheld()) answer.mustClose();
    const answerWriter::ending ending = answer.finish();
    if (ending == answerWriter::ending::reset) return c.wire.reset();
    bool keep = ending == answerWriter::ending::keep;
    if (keep && !body.done()) {
      auto scratch = std::make_unique_for_overwrite<char[]>(kBodyReadBuffer);
      for (;;) {
        auto n = body.read(std::span<char>(scratch.get(), kBodyReadBuffer));
        if (!n || *n == 0) break;
      }
      keep = body.done();
    }
    if (!keep || c.closing()) return c.wire.closeGracefully();
    c.served = true;
    // A big upload grew the read buffer; an idle connection should not keep it.
    if (c.buffer.capacity() > kIdleBufferKeep && c.buffer.size() < kIdleBufferUsed) {
      c.buffer.shrink_to_fit();
    }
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
    log::println("http: exception while serving " + c.wire.remote() + ":",
                 std::string_view(e.what()));
  } catch (...) {
    log::println("http: exception while serving " + c.wire.remote() + ":", "unknown exception");
  }
}

void* connectionThread(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  runConnection(*start->conn, *start->h);
  return nullptr;
}

}  // namespace

server::server(std::unique_ptr<listener> l)
    : listener_(std::move(l)), connections_(std::make_shared<connectionRegistry>()) {}
server::server(server&&) noexcept = default;
server& server::operator=(server&&) noexcept = default;
server::~server() = default;

Result<server> server::listen(std::string_view address) {
  auto l = listener::open(address);
  if (!l) return fail(l.error());
  return server(std::move(*l));
}

int server::port() const { return listener_ ? listener_->port() : 0; }

void server::stop() { listener_->stop(); }

std::size_t server::drain(std::chrono::steady_clock::time_point deadline) {
  return connections_->drain(deadline);
}

void server::cutOff() { connections_->cutOff(); }

std::size_t server::openConnections() const { return connections_->size(); }

void serveSocket(int fd, const handler& h, const serverLimits& limits) {
  setSendTimeout(fd, limits.send_timeout);
  connection c(describeSocket(fd), nullptr);
  c.limits = limits;
  runConnection(c, h);
}

Error server::serve(handler h, serverLimits limits) {
  auto shared = std::make_shared<const handler>(std::move(h));
  limits.max_connections = connectionCap(limits.max_connections);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  logThrottle refusals;
  Error e = listener_->acceptLoop([&](acceptedSocket s) {
    if (limits.max_connections > 0 && connections_->size() >= limits.max_connections) {
      // Closed at once, so the connections already open keep their threads and their
      // descriptors; the client sees the connection end without an answer.
      ::close(s.fd);
      if (uint64_t held = 0; refusals.allow(held)) {
        log::println(
            "http: refusing connection from " + s.remote + ": " +
            std::to_string(limits.max_connections) + " connections open (max_connections)" +
            (held ? "; " + std::to_string(held) + " more refused since the last such line" : ""));
      }
      return;
    }
    setSendTimeout(s.fd, limits.send_timeout);
    auto start = std::make_unique<threadStart>();
    start->conn = std::make_unique<connection>(std::move(s), connections_);
    start->conn->limits = limits;
    start->conn->trim_stack = true;
    start->h = shared;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connectionThread, start.get());
    if (rc != 0) {
      log::println("http: cannot serve " + start->conn->wire.remote() + ":", errnoText(rc));
      return;  // start's destructor closes the connection
    }
    (void)start.release();
  });
  pthread_attr_destroy(&attr);
  return e;
}

}  // namespace bugdrop::http
