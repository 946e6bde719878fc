#include "platform/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "platform/core/logger.h"
#include "platform/core/strings.h"
#include "platform/http/answer_writer.h"
#include "platform/http/header_check.h"
#include "platform/http/listener.h"
#include "platform/http/slot_table.h"
#include "platform/http/wire.h"
#include "platform/http/worker_pool.h"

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

// A blocking socket as Beast's synchronous stream. A read that outlasts the socket's
// receive time-out fails with EAGAIN, which the body reader reports as the client's
// time-out. full is set when a read filled all its room (the socket may hold more).
class fdStream {
 public:
  fdStream(int fd, bool& full) : fd_(fd), full_(full) {}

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
          full_ = static_cast<std::size_t>(n) == b.size();
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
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
  bool& full_;
};

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

timeval toTimeval(milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

struct connection;

// Beast's request parser, filling a request of ours: the request line and every field
// go straight into it, with no field list of Beast's in between. The body is read
// into the room the reader sets with body() before each read.
class requestParser final : public bhttp::basic_parser<true> {
 public:
  struct bodyRoom {
    void* data = nullptr;
    std::size_t size = 0;
  };

  explicit requestParser(request& r) : r_(r) {}

  bodyRoom& body() { return body_; }
  unsigned version() const { return version_; }

 private:
  // The most bytes a field's name or value may hold; a longer one makes the header too
  // large, whatever the header's own limit.
  static constexpr std::size_t kFieldPartLimit = 0xffff - 2;

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    r_.Method.assign(method);
    r_.Target.assign(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() > kFieldPartLimit || value.size() > kFieldPartLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Blanks and tabs around a value are not part of it.
    r_.Header.add(name, trimBlanks(value));
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view in, error_code& ec) override {
    return copyBody(in, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view in, error_code& ec) override {
    return copyBody(in, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  // Copies what fits of in into the body's room; need_buffer when the room is full
  // or was never set.
  std::size_t copyBody(beast::string_view in, error_code& ec) {
    if (!body_.data) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(in.size(), body_.size);
    if (n > 0) std::memcpy(body_.data, in.data(), n);
    body_.data = static_cast<char*>(body_.data) + n;
    body_.size -= n;
    if (n == in.size()) {
      ec = {};
    } else {
      ec = bhttp::error::need_buffer;
    }
    return n;
  }

  request& r_;
  bodyRoom body_;
  unsigned version_ = 11;
};

// The read buffer of the connection a worker serves. Between requests a connection
// keeps a buffer only for the bytes of a next request already read; otherwise its
// room stays with the thread for the next connection it serves.
beast::flat_buffer& threadReadBuffer() {
  thread_local beast::flat_buffer buffer;
  return buffer;
}

}  // namespace

// The open connections of a server, so that it can count them, end them, and end
// those that waited too long.
class connectionRegistry {
 public:
  // Sets token to c's in the pool's set, held by the caller (0 when no slot is left),
  // under the lock the sweep reads it with.
  void add(connection* c, std::uint64_t& token) {
    std::uint64_t taken = slots_.take(c);
    std::lock_guard lock(mu_);
    token = taken;
    open_.insert(c);
  }
  void remove(connection* c, std::uint64_t token) {
    if (token) slots_.give(token);
    std::lock_guard lock(mu_);
    open_.erase(c);
    if (open_.empty()) ended_.notify_all();
  }
  slotTable& slots() { return slots_; }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  bool closing() const { return closing_.load(); }
  std::size_t drain(std::chrono::steady_clock::time_point deadline);
  void cutOff();
  // Ends the waiting connections whose deadline has passed.
  void sweep(std::chrono::steady_clock::time_point now);

 private:
  slotTable slots_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_set<connection*> open_;
  std::atomic<bool> closing_{false};
};

namespace {

// Where a connection is: its slot's phase (slot_table.h). Only the thread that holds
// it (in the pool: the worker that claimed it) may free it. While it waits in the
// pool's set, a drain or the sweep may end it, but only by winning the change to
// expired under the registry's lock and then shutting its socket down for reading: a
// worker woken by that claims it as expired and frees it.
using phase = slotTable::phase;

// The open connection: its socket, the bytes read ahead, its place in the server's
// registry, and how long its next header may take.
struct connection {
  connection(acceptedSocket s, std::shared_ptr<connectionRegistry> r)
      : wire(s.fd, std::move(s.local), std::move(s.remote)), registry(std::move(r)) {
    if (registry) registry->add(this, token);
  }
  // Leaves the registry before the socket closes, so a drain never touches a
  // descriptor number that may already belong to someone else.
  ~connection() {
    if (registry) registry->remove(this, token);
  }

  bool closing() const { return registry && registry->closing(); }

  // Sets the socket's receive time-out, with a system call only when it changes
  // (zero: wait for ever).
  void receiveTimeout(milliseconds ms) {
    if (ms == receive_timeout) return;
    receive_timeout = ms;
    timeval tv = toTimeval(ms);
    ::setsockopt(wire.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  clock::time_point deadline() const {
    return clock::time_point(clock::duration(deadline_ticks.load(std::memory_order_relaxed)));
  }
  void setDeadline(clock::time_point t) {
    deadline_ticks.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  socketWire wire;
  std::shared_ptr<connectionRegistry> registry;
  serverLimits limits;
  beast::flat_buffer buffer;
  std::uint64_t token = 0;     // in the pool's set and the registry's slots; 0 outside
  workerPool* pool = nullptr;  // while a worker of it holds the connection
  bool quiet = false;          // its new bytes wake no worker until it parks again
  // Read by the sweep while the connection waits, so atomic; max while unlimited.
  std::atomic<clock::rep> deadline_ticks{clock::time_point::max().time_since_epoch().count()};
  bool served = false;       // a request has been answered: waiting now is keep-alive
  bool before_first = true;  // no byte of the next request has come yet
  // The last read filled all the room it had, so the socket may still hold bytes whose
  // edge has come already: they must be read before the connection parks.
  bool full_read = true;
  std::size_t searched = 0;  // bytes of the buffer known to hold no header end
  milliseconds receive_timeout{0};
};

// True when a connection in phase p waits in the pool's set.
bool parked(phase p) { return p == phase::waiting || p == phase::reading; }

// Shuts c's socket down for reading when it still waits in phase p, so that the
// worker woken by its end frees it. The registry's lock is held.
void expire(slotTable& slots, connection* c, phase p) {
  if (slots.shift(c->token, p, phase::expired)) ::shutdown(c->wire.fd(), SHUT_RD);
}

}  // namespace

std::size_t connectionRegistry::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closing_.store(true);
  // A connection waiting for a request sees its read end at once; one that is busy
  // or in the middle of a header sees closing() after its answer.
  for (connection* c : open_) expire(slots_, c, phase::waiting);
  ended_.wait_until(lock, deadline, [&] { return open_.empty(); });
  return open_.size();
}

void connectionRegistry::sweep(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  for (connection* c : open_) {
    phase p = slots_.where(c->token);
    if (parked(p) && c->deadline() <= now) expire(slots_, c, p);
  }
}

void connectionRegistry::cutOff() {
  std::lock_guard lock(mu_);
  closing_.store(true);
  for (connection* c : open_) ::shutdown(c->wire.fd(), SHUT_RDWR);
}

namespace {

// What the server tells the client on its own, before or instead of a handler. Yields
// false: the connection is over.
bool refuse(connection& c, int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(body);
  (void)c.wire.send({out});
  c.wire.closeGracefully();
  return false;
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
    // A body read from the socket brings an edge per segment, each waking a worker
    // that would find the connection held: quiet the socket until it parks.
    if (!c_.quiet && c_.pool && c_.buffer.size() == 0) {
      c_.quiet = static_cast<bool>(c_.pool->quiet(c_.wire.fd(), c_.token));
    }
    fdStream stream(c_.wire.fd(), c_.full_read);
    for (;;) {
      auto& body = parser_.body();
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

// Where the search for a request header stands.
enum class headerState { complete, incomplete, closed, too_large };
struct headerRead {
  headerState state;
  std::size_t length = 0;  // through the blank line, when complete
};

// Prepares c for its next request header. Time: a fresh connection has header_timeout
// for its first header; between requests a connection may stay idle for
// keepalive_timeout, and once a request's first byte has come its header has
// header_timeout.
void awaitHeader(connection& c) {
  c.searched = 0;
  c.before_first = c.buffer.size() == 0;
  auto limit = c.before_first && c.served ? c.limits.keepalive_timeout : c.limits.header_timeout;
  c.setDeadline(limit.count() > 0 ? clock::now() + limit : clock::time_point::max());
}

// Looks for a whole request header in the bytes read so far and, when read is set, in
// what the socket holds now, without waiting for more. closed: the client closed, the
// socket failed, or the header's time ran out.
headerRead takeHeader(connection& c, bool read) {
  for (;;) {
    // Blank lines ahead of a request are tolerated (RFC 9112 section 2.2).
    auto* data = static_cast<const char*>(c.buffer.data().data());
    std::size_t skip = 0;
    while (skip + 1 < c.buffer.size() && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
    if (skip) {
      c.buffer.consume(skip);
      c.searched = 0;
      continue;
    }
    std::string_view have(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
    std::size_t from = c.searched >= 3 ? c.searched - 3 : 0;
    if (auto end = have.find("\r\n\r\n", from); end != std::string_view::npos) {
      return {headerState::complete, end + 4};
    }
    c.searched = have.size();
    if (have.size() > kHeaderLimit) return {headerState::too_large};
    if (c.before_first && c.buffer.size() > 0) {
      // The next request has begun: its header now has header_timeout.
      c.before_first = false;
      auto limit = c.limits.header_timeout;
      c.setDeadline(limit.count() > 0 ? clock::now() + limit : clock::time_point::max());
    }
    if (!read) return {headerState::incomplete};
    if (clock::now() >= c.deadline()) return {headerState::closed};
    std::size_t want = std::max(kHeaderMinStep, c.buffer.capacity() - c.buffer.size());
    want = std::min(want, kHeaderStep);
    auto space = c.buffer.prepare(want);
    ssize_t n = ::recv(c.wire.fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.full_read = static_cast<std::size_t>(n) == space.size();
      c.buffer.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.full_read = false;
      return {headerState::incomplete};
    }
    return {headerState::closed};
  }
}

// Waits until c's socket has bytes or its header deadline has passed; false then.
bool waitReadable(connection& c) {
  for (;;) {
    int wait = -1;
    if (auto deadline = c.deadline(); deadline != clock::time_point::max()) {
      auto now = clock::now();
      if (now >= deadline) return false;
      wait = static_cast<int>(
          std::max<milliseconds::rep>(1, std::chrono::ceil<milliseconds>(deadline - now).count()));
    }
    pollfd p{c.wire.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A parser for the next request served on this thread, filling r. A thread serves one
// request at a time, so one parser per thread will do: an idle connection holds none.
requestParser& freshParser(request& r) {
  thread_local std::optional<requestParser> parser;
  return parser.emplace(r);
}

// A request's strings longer than this are not kept for the next one.
constexpr std::size_t kKeptRequestRoom = 4096;

// What a worker's handler sees and fills: a request and the room of its answer, kept
// by the thread and emptied for each request, so that their strings and fields keep
// their room from one request to the next.
struct requestRoom {
  request r;
  answerRoom answer;
};

requestRoom& freshRequestRoom() {
  thread_local requestRoom room;
  request& r = room.r;
  for (std::string* s : {&r.Method, &r.Target, &r.Path, &r.RawPath, &r.RawQuery, &r.RemoteAddr}) {
    emptyKeeping(*s, kKeptRequestRoom);
  }
  r.VersionMajor = 1;
  r.VersionMinor = 1;
  r.Header.clear();
  r.ContentLength.reset();
  r.Body = nullptr;
  r.Context = {};
  return room;
}

// Serves the request whose header, header_size bytes, starts c's buffer; yields true
// when the connection stays open for another.
bool serveRequest(connection& c, std::size_t header_size, const handler& h) {
  std::string_view raw(static_cast<const char*>(c.buffer.data().data()), header_size);
  headerCheck check = checkHeader(raw);
  if (check.refuse_status == 501) return refuse(c, 501, "Unsupported transfer encoding");
  if (check.refuse_status) return refuse(c, check.refuse_status, refusalBody(check.refuse_status));

  requestRoom& room = freshRequestRoom();
  request& r = room.r;
  requestParser& parser = freshParser(r);
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(boost::none);
  error_code ec;
  std::string_view feed = check.rewritten.empty() ? raw : std::string_view(check.rewritten);
  parser.put(net::buffer(feed.data(), feed.size()), ec);
  if (ec == bhttp::error::header_limit) return refuse(c, 431, refusalBody(431));
  if (ec || !parser.is_header_done() || check.bad_host) return refuse(c, 400, refusalBody(400));
  c.buffer.consume(header_size);

  unsigned version = parser.version();
  r.VersionMajor = static_cast<int>(version / 10);
  r.VersionMinor = static_cast<int>(version % 10);
  if (r.VersionMajor != 1) return refuse(c, 505, refusalBody(505));
  if (!parseRequestTarget(r)) return refuse(c, 400, refusalBody(400));
  if (!parser.chunked() && parser.content_length()) {
    r.ContentLength = static_cast<int64_t>(*parser.content_length());
  }
  r.RemoteAddr.assign(c.wire.remote());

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
      traits.http11 && equalFold(r.Header.value("Expect"), "100-continue") && !parser.is_done();

  std::stop_source stop;
  r.Context = stop.get_token();
  answerWriter answer(c.wire, traits, stop, room.answer);
  bodyReader body(c, parser, answer, stop, expect_continue);
  answer.onContinuePending([&body] { return body.continuePending(); });
  if (check.close_after) answer.mustClose();
  r.Body = &body;

  h(answer, r);
  stop.request_stop();

  // A client still waiting for "100 Continue" may send its body late or never, so
  // the next request's start cannot be found: close instead of draining.
  if (body.bodyWithheld()) answer.mustClose();
  const answerWriter::ending ending = answer.finish();
  if (ending == answerWriter::ending::reset) {
    c.wire.reset();
    return false;
  }
  bool keep = ending == answerWriter::ending::keep;
  if (keep && !body.done()) {
    auto scratch = std::make_unique_for_overwrite<char[]>(kBodyReadBuffer);
    for (;;) {
      auto n = body.read(std::span<char>(scratch.get(), kBodyReadBuffer));
      if (!n || *n == 0) break;
    }
    keep = body.done();
  }
  if (!keep || c.closing()) {
    c.wire.closeGracefully();
    return false;
  }
  c.served = true;
  // A big upload grew the read buffer; an idle connection should not keep it.
  if (c.buffer.capacity() > kIdleBufferKeep && c.buffer.size() < kIdleBufferUsed) {
    c.buffer.shrink_to_fit();
  }
  return true;
}

// Gives c the thread's read buffer, unless c holds bytes of its own.
void lendReadBuffer(connection& c) {
  beast::flat_buffer& spare = threadReadBuffer();
  if (c.buffer.capacity() == 0 && spare.capacity() > 0) swap(c.buffer, spare);
}

// Takes an empty c's buffer back for the thread, or frees it when the thread has one
// or it grew past what a header needs.
void returnReadBuffer(connection& c) {
  beast::flat_buffer& spare = threadReadBuffer();
  c.buffer.clear();
  if (spare.capacity() == 0 && c.buffer.capacity() <= kIdleBufferKeep) {
    swap(c.buffer, spare);
  } else {
    c.buffer.shrink_to_fit();
  }
}

// Serves c's requests on this worker while their headers are there (an edge has come,
// so the socket may hold bytes); yields true when c has gone back to the pool's set to
// wait for more, false when it is over and the caller frees it.
bool serveReady(connection& c, const handler& h) {
  bool read = true;
  for (;;) {
    headerRead next = takeHeader(c, read);
    if (next.state == headerState::closed) return false;
    if (next.state == headerState::too_large) return refuse(c, 431, refusalBody(431));
    if (next.state == headerState::incomplete) {
      // An idle connection holds no buffer: its room goes back to the thread.
      if (c.buffer.size() == 0) returnReadBuffer(c);
      // Once c is parked, a drain or the sweep may end it and another worker free it:
      // nothing of c is touched from there on.
      const std::uint64_t token = c.token;
      connectionRegistry* registry = c.registry.get();
      const phase waiting = c.before_first ? phase::waiting : phase::reading;
      if (c.quiet) {
        // Bytes that came while it was quiet count as new, so parking after this
        // finds them.
        if (auto s = c.pool->listen(c.wire.fd(), token); !s) {
          log::println("http: cannot wait for " + c.wire.remote() + ":", s.error().text);
          return false;
        }
        c.quiet = false;
      }
      if (!registry->slots().park(token, waiting)) {
        // Bytes came while this worker held c, and their edge was left to it.
        lendReadBuffer(c);
        read = true;
        continue;
      }
      // A drain sets closing before it looks for waiting connections, and this looks
      // after parking: one of the two sees the other.
      if (waiting == phase::waiting && registry->closing() &&
          registry->slots().shift(token, phase::waiting, phase::serving)) {
        return false;
      }
      return true;
    }
    if (!serveRequest(c, next.length, h)) return false;
    awaitHeader(c);
    // A client that waits for its answer before it asks again has sent nothing more,
    // and what came after the last read brought an edge of its own, which parking
    // finds. Only a read that filled its room may have left bytes with no edge to come.
    read = c.full_read;
  }
}

// What the pool's workers share: the handler, the registry, and whether the listener
// is still accepting (once it is not, the last connection to end ends the pool).
struct poolContext {
  std::shared_ptr<const handler> h;
  std::shared_ptr<connectionRegistry> registry;
  std::atomic<bool> accepting{true};

  void finishWhenEmpty(workerPool& pool) const {
    if (!accepting.load() && registry->size() == 0) pool.finish();
  }
};

// Nothing may escape a worker: one failing request must not end the process. Running
// out of memory is the exception, as nothing sane is left to do.
void serveEvent(workerPool& pool, const poolContext& ctx, std::uint64_t token) {
  auto claimed = ctx.registry->slots().claimFor(token);
  if (claimed.what != slotTable::claim::serve && claimed.what != slotTable::claim::end) return;
  auto* c = static_cast<connection*>(claimed.item);
  if (claimed.what == slotTable::claim::serve) {
    c->pool = &pool;
    lendReadBuffer(*c);
    try {
      if (serveReady(*c, *ctx.h)) return;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      log::println("http: exception while serving " + c->wire.remote() + ":",
                   std::string_view(e.what()));
    } catch (...) {
      log::println("http: exception while serving " + c->wire.remote() + ":", "unknown exception");
    }
  }
  returnReadBuffer(*c);
  delete c;
  ctx.finishWhenEmpty(pool);
}

// Serves c request after request on this thread, waiting for each header in poll.
void serveBlocking(connection& c, const handler& h) {
  awaitHeader(c);
  for (;;) {
    headerRead next = takeHeader(c, true);
    if (next.state == headerState::closed) return;
    if (next.state == headerState::too_large) return (void)refuse(c, 431, refusalBody(431));
    if (next.state == headerState::incomplete) {
      if (!waitReadable(c)) return;
      continue;
    }
    if (!serveRequest(c, next.length, h)) return;
    awaitHeader(c);
  }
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
  try {
    serveBlocking(c, h);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log::println("http: exception while serving " + c.wire.remote() + ":",
                 std::string_view(e.what()));
  } catch (...) {
    log::println("http: exception while serving " + c.wire.remote() + ":", "unknown exception");
  }
}

Error server::serve(handler h, serverLimits limits) {
  limits.max_connections = connectionCap(limits.max_connections);
  auto ctx = std::make_shared<poolContext>();
  ctx->h = std::make_shared<const handler>(std::move(h));
  ctx->registry = connections_;
  auto registry = connections_;
  auto pool = workerPool::start({
      .ready = [ctx](workerPool& p, std::uint64_t token) { serveEvent(p, *ctx, token); },
      .sweep = [registry] { registry->sweep(clock::now()); },
  });
  if (!pool) return pool.error();
  logThrottle refusals;
  Error e = listener_->acceptLoop([&](acceptedSocket s) {
    if (limits.max_connections > 0 && connections_->size() >= limits.max_connections) {
      // Closed at once, so the connections already open keep their descriptors; the
      // client sees the connection end without an answer.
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
    auto c = std::make_unique<connection>(std::move(s), connections_);
    if (c->token == 0) {
      log::println("http: cannot serve " + c->wire.remote() + ": no connection slot left");
      return;
    }
    c->limits = limits;
    awaitHeader(*c);
    const int fd = c->wire.fd();
    const std::uint64_t token = c->token;
    // Published to the worker that claims it, as every later handover is. Nothing is
    // in the set yet, so no edge can have come.
    (void)connections_->slots().park(token, phase::waiting);
    if (auto added = (*pool)->add(fd, token); !added) {
      log::println("http: cannot serve " + c->wire.remote() + ":", added.error().text);
      // Not in the set: no worker can claim it, unless a sweep expired it meanwhile,
      // and that too needs an event.
      return;  // c's destructor closes the connection
    }
    // A worker may already be serving it.
    (void)c.release();
  });
  ctx->accepting.store(false);
  ctx->finishWhenEmpty(**pool);
  return e;
}

}  // namespace bugdrop::http
