/*
 * Opens a TCP listening socket and hands each connection it accepts to a callback. listener::open
 * resolves the address, raises the descriptor limit, then creates, binds and listens, and a step
 * that fails ends it with an error naming the address. acceptLoop then runs on the caller's thread
 * until stop() sets stopped_ and shuts the socket down, or accept fails for good. connectionCap
 * works from the same descriptor limit, so the server can refuse connections before descriptors
 * run out; logThrottle keeps repeated failures from flooding the log.
 */
#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/logger.h"
#include "platform/http/http.h"

namespace bugdrop::http {
namespace {

// Waits after a failed accept start here and double up to the maximum.
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
// The waits run 5, 10, 20 and so on to 640 ms, then stay at 1000, as 1280 is cut to the maximum.
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
// Descriptors kept free of connections for files, logs and outbound requests.
constexpr long kReservedFiles = 256;
// Throttled lines go out at most this often.
constexpr auto kLogInterval = std::chrono::seconds(1);

// Yields "ip:port", an IPv6 address in brackets so that its colons stay apart from the port's. Any
// other family gives "@", as does a zeroed ss whose name lookup failed.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "@";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  int port = ntohs(a6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d; log them as IPv4.
    in_addr v4;
    // The last 4 of the 16 bytes are the IPv4 address, already in the network order inet_ntop
    // expects.
    std::memcpy(&v4, a6.sin6_addr.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Without the brackets "::" and 80 would run together as ":::80".
std::string joinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

// Yields the port in host order. An empty port gives 0, which lets the kernel choose one at bind;
// text that is no plain number is looked up as a TCP service name.
Result<int> parsePort(std::string_view address, std::string_view port) {
  if (port.empty()) return 0;
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" parses as 80 but stops at the x, and goes on to the name
  // lookup.
  if (ec == std::errc() && end == port.data() + port.size()) {
    // from_chars takes a minus sign, so "-1" gets this far.
    if (value < 0 || value > 65535) {
      return fail("listen on " + std::string(address) + ": invalid port");
    }
    return value;
  }
  // Too many digits for an int is a bad number, not a service name to look up.
  if (ec == std::errc::result_out_of_range) {
    return fail("listen on " + std::string(address) + ": invalid port");
  }
  std::string name(port);
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // A return of 0 with found still null means that no such service exists, so both are checked.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return fail("listen on " + std::string(address) + ": unknown port name \"" + name + "\"");
}

}  // namespace

// Yields -1 when the limit is infinite or cannot be read. If raising it fails, the old soft limit
// stays in force and is what is returned.
long raiseFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

std::size_t connectionCap(std::size_t wanted) {
  long files = raiseFileLimit();
  if (wanted == 0 || files < 0) return wanted;
  // With a limit of 1024, 768 connections fit. A limit at or below the reserve still leaves 1,
  // because a cap of 0 would mean no cap.
  long room = std::max<long>(files - kReservedFiles, 1);
  if (static_cast<long>(wanted) <= room) return wanted;
  auto cap = static_cast<std::size_t>(room);
  log::println("http: max_connections lowered from " + std::to_string(wanted) + " to " +
               std::to_string(cap) + ": the process may open only " + std::to_string(files) +
               " files");
  return cap;
}

void setSendTimeout(int fd, std::chrono::seconds limit) {
  if (limit.count() <= 0) return;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// held is written only when the result is true. Nothing here is locked, so calls on one throttle
// must not overlap.
bool logThrottle::allow(uint64_t& held) {
  auto now = std::chrono::steady_clock::now();
  // logged_ lets the first line through, when last_ holds no real time yet.
  if (logged_ && now - last_ < kLogInterval) {
    ++held_;
    return false;
  }
  logged_ = true;
  last_ = now;
  held = held_;
  held_ = 0;
  return true;
}

acceptedSocket describeSocket(int fd) {
  acceptedSocket out;
  out.fd = fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  out.remote = sockaddrText(ss);
  // Cleared so that a failed getsockname shows as "@" and not as the peer again; len is reset
  // because the first call overwrote it.
  ss = sockaddr_storage{};
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  out.local = sockaddrText(ss);
  return out;
}

listener::~listener() = default;

Result<std::unique_ptr<listener>> listener::open(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail("listen: " + hp.error().text);
  auto port = parsePort(address, hp->port);
  if (!port) return fail(port.error());

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  bool dual_stack = false;
  // An empty host asks for one IPv6 socket that serves IPv4 clients as well.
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
      return fail("listen on " + std::string(address) + ": no such host " + hp->host);
    }
    // A name that resolves to both families is served on its IPv4 address.
    const addrinfo* pick = found;
    // With no IPv4 entry in the list, pick stays on the first one.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    // Copied out because pick points into the list that freeaddrinfo releases.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ss_len = pick->ai_addrlen;
    freeaddrinfo(found);
  }

  (void)raiseFileLimit();
  // The constructor is private, out of make_unique's reach, hence the plain new.
  std::unique_ptr<listener> l(new listener);
  l->fd_.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->fd_ && dual_stack) {
    // No IPv6 here: all IPv4 addresses instead.
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    // Wipes the IPv6 fields written to the same bytes above.
    a4 = sockaddr_in{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(*port));
    ss_len = sizeof a4;
    // From here the socket is plain IPv4: the IPV6_V6ONLY step is skipped and the name shows
    // 0.0.0.0.
    dual_stack = false;
    l->fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  std::string shown = hp->host.empty() ? ":" + std::to_string(*port) : sockaddrText(ss);
  if (!l->fd_) return fail("listen on " + shown + ": socket: " + errnoText(errno));
  // Lets a restarted server bind while old connections linger in TIME_WAIT; it must be set before
  // bind.
  int one = 1;
  ::setsockopt(l->fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) {
    // The default for IPV6_V6ONLY is a system setting, so it is turned off explicitly, and before
    // bind.
    int zero = 0;
    ::setsockopt(l->fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(l->fd_.get(), reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    return fail("listen on " + shown + ": bind: " + errnoText(errno),
                std::error_code(errno, std::generic_category()));
  }
  if (::listen(l->fd_.get(), SOMAXCONN) != 0) {
    return fail("listen on " + shown + ": listen: " + errnoText(errno),
                std::error_code(errno, std::generic_category()));
  }
  // Asks the kernel for the real address, as port 0 has only now become a number.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(l->fd_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  l->port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  l->name_ = hp->host.empty() ? joinHostPort(dual_stack ? "::" : "0.0.0.0", l->port_)
                              : sockaddrText(bound);
  return l;
}

void listener::stop() {
  // Set before the shutdown: the other way round, the woken accept could find the flag still false
  // and report an error.
  stopped_.store(true);
  // A blocked accept returns at once once the socket is shut down.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// Calls serve on this same thread, so a slow serve delays the next accept.
Error listener::acceptLoop(const std::function<void(acceptedSocket)>& serve) {
  auto backoff = std::chrono::milliseconds(0);
  logThrottle accept_errors;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    // Checked before the result is used, so a connection that arrives during the stop is closed
    // here and never reaches serve.
    if (stopped_.load()) {
      if (fd >= 0) ::close(fd);
      return Error{};
    }
    if (fd < 0) {
      int e = errno;
      // These concern a single attempt, such as a client gone before it was accepted; the
      // listening socket is still good.
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end, as a
        // server that stops on a busy moment would be worse.
        backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
        // At most a line a second, however short the waits.
        if (uint64_t held = 0; accept_errors.allow(held)) {
          log::println(
              "http: accept on " + name_ + ": " + errnoText(e) + "; retrying in",
              std::to_string(backoff.count()) + "ms" +
                  (held ? "; " + std::to_string(held) + " more failures since the last such line"
                        : ""));
        }
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Error{"accept on " + name_ + ": " + errnoText(e),
                   std::error_code(e, std::generic_category())};
    }
    // A success ends the shortage, so the next one starts again at 5 ms.
    backoff = std::chrono::milliseconds(0);
    // Turns off Nagle's algorithm, so a short write does not wait for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    acceptedSocket s;
    s.fd = fd;
    s.remote = sockaddrText(peer);
    // Asked per connection, since a socket bound to all addresses does not say which one the
    // client reached.
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    s.local = sockaddrText(local);
    serve(std::move(s));
  }
}

}  // namespace bugdrop::http
