// The one translation unit of the module that includes Asio and OpenSSL.
#include "platform/smtp/sender.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base64/base64.h"
#include "platform/core/strings.h"
#include "platform/smtp/address.h"
#include "platform/smtp/encoding.h"
#include "platform/url/host_port.h"

namespace bugdrop::smtp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

// Generous bounds for what a server may send before the client stops listening. RFC
// 5321 4.5.3.1.5 allows 512 bytes a reply line; a greeting comes before STARTTLS, so
// anyone on the path could otherwise stream endless "220-" lines into memory.
constexpr std::size_t kMaxReplyLine = 4096;  // its CR LF included
constexpr std::size_t kMaxReplyLines = 100;

std::string reason(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

struct reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and separator

  std::string text() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines) out += " " + l;
    return out;
  }
};

// One SMTP session. Every operation runs the I/O context until it completes or the
// session's deadline passes; on expiry the socket is closed, which ends the pending
// operation, so no call can hang past the limits.
class session {
 public:
  session(std::string host, clock::time_point deadline)
      : host_(std::move(host)), deadline_(deadline) {}
  ~session() { close(); }

  Status connect(const std::string& port, clock::time_point connect_deadline) {
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    error_code ec = await(
        [&](auto done) {
          resolver.async_resolve(host_, port,
                                 [&, done](error_code e, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   done(e);
                                 });
        },
        connect_deadline, [&] { resolver.cancel(); });
    unsigned short port_number = 0;
    if (ec && equalFold(host_, "localhost") &&
        std::from_chars(port.data(), port.data() + port.size(), port_number).ec == std::errc{}) {
      // "localhost" is loopback whatever the resolver says (RFC 6761 section 6.3);
      // minimal systems and containers often have no hosts file to tell it.
      endpoints = tcp::resolver::results_type::create(
          tcp::endpoint(asio::ip::address_v4::loopback(), port_number), host_, port);
      ec = {};
    }
    if (ec) return fail("smtp: connect to " + host_ + ":" + port + ": " + reason(ec));
    ec = await(
        [&](auto done) {
          asio::async_connect(sock_, endpoints, [done](error_code e, auto&&) { done(e); });
        },
        connect_deadline);
    if (ec) return fail("smtp: connect to " + host_ + ":" + port + ": " + reason(ec));
    return {};
  }

  Status startTLS() {
    tls_ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's trust store.
    tls_ctx_->set_default_verify_paths(ec);
    if (ec) return fail("smtp: TLS: " + reason(ec));
    tls_ctx_->set_verify_mode(asio::ssl::verify_peer);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *tls_ctx_);
    SSL* ssl = tls_->native_handle();
    error_code not_ip;
    asio::ip::make_address(host_, not_ip);
    if (not_ip) {
      SSL_set_tlsext_host_name(ssl, host_.c_str());
      SSL_set1_host(ssl, host_.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
    }
    ec = await([&](auto done) { tls_->async_handshake(asio::ssl::stream_base::client, done); },
               deadline_);
    if (ec) {
      std::string text = "smtp: TLS handshake with " + host_ + ": " + reason(ec);
      if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
        text += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
      }
      return fail(text);
    }
    secure_ = true;
    return {};
  }

  bool secure() const { return secure_; }

  // Drops whatever the server sent ahead of the TLS handshake: it came in clear text
  // and must not be taken as an answer on the protected channel (RFC 3207 section 6).
  void discardBuffered() { buf_.clear(); }

  Status writeAll(std::string_view data) {
    error_code ec = await(
        [&](auto done) {
          auto handler = [done](error_code e, std::size_t) { done(e); };
          if (tls_) {
            asio::async_write(*tls_, asio::buffer(data), handler);
          } else {
            asio::async_write(sock_, asio::buffer(data), handler);
          }
        },
        deadline_);
    if (ec) return fail("smtp: write: " + reason(ec));
    return {};
  }

  Result<reply> readReply() {
    reply r;
    while (true) {
      std::size_t n = 0;
      error_code ec = await(
          [&](auto done) {
            auto handler = [&, done](error_code e, std::size_t got) {
              n = got;
              done(e);
            };
            auto buffer = asio::dynamic_buffer(buf_, kMaxReplyLine);
            if (tls_) {
              asio::async_read_until(*tls_, buffer, "\n", handler);
            } else {
              asio::async_read_until(sock_, buffer, "\n", handler);
            }
          },
          deadline_);
      if (ec == asio::error::eof) return fail("smtp: connection closed by server");
      if (ec == asio::error::not_found) {
        return fail("smtp: reply line from " + host_ + " longer than " +
                    std::to_string(kMaxReplyLine) + " bytes");
      }
      if (ec) return fail("smtp: read: " + reason(ec));
      std::string line = buf_.substr(0, n);
      buf_.erase(0, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      int code = 0;
      bool digits = line.size() >= 3;
      for (std::size_t i = 0; digits && i < 3; ++i) {
        digits = line[i] >= '0' && line[i] <= '9';
        if (digits) code = code * 10 + (line[i] - '0');
      }
      if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-') ||
          (r.code != 0 && code != r.code)) {
        return fail("smtp: malformed reply: " + line.substr(0, 200));
      }
      r.code = code;
      r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() <= 3 || line[3] == ' ') return r;
      if (r.lines.size() == kMaxReplyLines) {
        return fail("smtp: reply from " + host_ + " longer than " + std::to_string(kMaxReplyLines) +
                    " lines");
      }
    }
  }

  // Sends one command line and reads its reply, which must start with the digits of
  // want (one digit: that class; three digits: that exact code).
  Result<reply> command(std::string_view line, std::string_view want) {
    if (auto st = writeAll(std::string(line) + "\r\n"); !st) return fail(st.error());
    return expect(want);
  }

  Result<reply> expect(std::string_view want) {
    auto r = readReply();
    if (!r) return r;
    std::string code = std::to_string(r->code);
    if (code.compare(0, want.size(), want) != 0) return fail(r->text());
    return r;
  }

  void close() {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  template <class Start>
  error_code await(Start start, clock::time_point until, std::function<void()> cancel = {}) {
    std::optional<error_code> result;
    start([&result](error_code ec) { result = ec; });
    ioc_.restart();
    ioc_.run_until(until);
    if (!result) {
      if (cancel) cancel();
      error_code ignored;
      sock_.close(ignored);
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  std::unique_ptr<asio::ssl::context> tls_ctx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
  std::string host_;
  clock::time_point deadline_;
  bool secure_ = false;
};

// Keywords of an EHLO reply (RFC 5321 4.1.1.1), upper-cased, with their parameters.
std::map<std::string, std::string> extensions(const reply& r) {
  std::map<std::string, std::string> ext;
  for (std::size_t i = 1; i < r.lines.size(); ++i) {
    const std::string& l = r.lines[i];
    std::size_t sp = l.find(' ');
    std::string key = l.substr(0, sp);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    ext[key] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return ext;
}

// EHLO, or HELO when the server refuses it; HELO leaves no extensions.
Result<std::map<std::string, std::string>> hello(session& s) {
  if (auto st = s.writeAll("EHLO localhost\r\n"); !st) return fail(st.error());
  auto r = s.readReply();
  if (!r) return fail(r.error());
  if (r->code == 250) return extensions(*r);
  if (auto h = s.command("HELO localhost", "250"); !h) return fail(h.error());
  return std::map<std::string, std::string>{};
}

// RFC 5321 4.5.2: a line starting with a dot gets one more; every line ends in CR LF.
// Works block by block so a large message is not held twice.
class dotStuffer {
 public:
  std::string next(std::string_view block) {
    std::string out;
    out.reserve(block.size() + block.size() / 64 + 8);
    for (char c : block) {
      if (line_start_ && c == '.') out.push_back('.');
      if (c == '\n' && !after_cr_) out.push_back('\r');
      out.push_back(c);
      line_start_ = c == '\n';
      after_cr_ = c == '\r';
    }
    return out;
  }
  std::string finish() const { return line_start_ ? ".\r\n" : "\r\n.\r\n"; }

 private:
  bool line_start_ = true;
  bool after_cr_ = false;
};

bool isLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

Status exchange(session& s, const std::string& host, const plainAuth* auth, const std::string& from,
                const std::vector<std::string>& rcpts, const message& m,
                const envelopeStamp& stamp) {
  if (auto r = s.expect("220"); !r) return fail(r.error());
  auto ext = hello(s);
  if (!ext) return fail(ext.error());

  if (ext->contains("STARTTLS")) {
    if (auto r = s.command("STARTTLS", "220"); !r) return fail(r.error());
    s.discardBuffered();
    if (auto st = s.startTLS(); !st) return st;
    // RFC 3207 4.2: what the server offered before TLS no longer counts.
    ext = hello(s);
    if (!ext) return fail(ext.error());
  }

  if (auth) {
    if (!ext->contains("AUTH")) return fail("smtp: server doesn't support AUTH");
    if (!s.secure() && !isLocalHost(host)) return fail("unencrypted connection");
    if (auto st = s.writeAll("AUTH PLAIN " + plainResponse(*auth) + "\r\n"); !st) return st;
    auto r = s.readReply();
    if (!r) return fail(r.error());
    if (r->code == 334) {
      // PLAIN has nothing more to send: cancel the exchange (RFC 4954 4).
      (void)s.command("*", "5");
      return fail("smtp: unexpected server challenge");
    }
    if (r->code != 235) return fail(r->text());
  }

  std::string mail = "MAIL FROM:<" + from + ">";
  if (ext->contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext->contains("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = s.command(mail, "250"); !r) return fail(r.error());
  for (const auto& rcpt : rcpts) {
    if (auto r = s.command("RCPT TO:<" + rcpt + ">", "25"); !r) return fail(r.error());
  }
  if (auto r = s.command("DATA", "354"); !r) return fail(r.error());
  // The message is composed on the way to the socket, its files read block by block.
  dotStuffer stuffer;
  Status written = writeMessage(
      m, stamp, [&](std::string_view block) { return s.writeAll(stuffer.next(block)); });
  if (!written) return written;
  if (auto st = s.writeAll(stuffer.finish()); !st) return st;
  if (auto r = s.expect("250"); !r) return fail(r.error());
  if (auto r = s.command("QUIT", "221"); !r) return fail(r.error());
  return {};
}

}  // namespace

std::string plainResponse(const plainAuth& auth) {
  std::string ir = auth.Identity;
  ir.push_back('\0');
  ir += auth.Username;
  ir.push_back('\0');
  ir += auth.Password;
  return base64::encode(ir);
}

Status sendMail(std::string_view server, const plainAuth* auth, const message& m,
                const sendLimits& limits) {
  auto from = parseAddress(m.From);
  if (!from) return fail(from.error());
  std::vector<std::string> rcpts;
  for (const auto& entry : m.To) {
    auto a = parseAddress(entry);
    if (!a) return fail(a.error());
    rcpts.push_back(std::move(a->Address));
  }
  // The parser refuses CR and LF already; this guards the command lines themselves.
  auto has_line_break = [](const std::string& a) { return a.find_first_of("\r\n") != a.npos; };
  if (has_line_break(from->Address) || std::ranges::any_of(rcpts, has_line_break)) {
    return fail("smtp: a line must not contain CR or LF");
  }
  const envelopeStamp stamp = newStamp();
  auto hp = url::splitHostPort(server);
  if (!hp) return fail("smtp: " + hp.error().text);

  auto start = clock::now();
  auto deadline = start + limits.exchange;
  session s(hp->host, deadline);
  if (auto st = s.connect(hp->port, std::min(deadline, start + limits.connect)); !st) return st;
  Status st = exchange(s, hp->host, auth, from->Address, rcpts, m, stamp);
  s.close();
  return st;
}

}  // namespace bugdrop::smtp
