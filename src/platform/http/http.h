// The handler model: request, responseWriter and handler, as every route sees them.
// Handlers are synchronous and run on the connection's own thread; they never see a
// Beast type. The server (server.h) and the router (router.h) are built on this.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/io.h"
#include "platform/core/strings.h"
#include "platform/url/escape.h"
#include "platform/url/host_port.h"

namespace bugdrop::http {

struct headerField {
  std::string name;
  std::string value;
};

// Header fields in order, every line kept; names compare case-insensitively.
class headers {
 public:
  // Yields the first value of name, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Yields the first value of name, or "" when absent.
  std::string_view value(std::string_view name) const { return get(name).value_or(""); }
  // Yields every value of name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // True when a comma-separated list in any field called name holds token, ignoring
  // case ("Connection: keep-alive, Close" holds "close").
  bool hasToken(std::string_view name, std::string_view token) const;
  // Replaces every field called name with one holding value.
  void set(std::string_view name, std::string_view value);
  // Appends one more field.
  void add(std::string_view name, std::string_view value);
  // Removes every field called name.
  void remove(std::string_view name);
  // Removes every field, keeping the room of a few for the fields added next: a map
  // that is filled again and again then seldom allocates.
  void clear();
  std::span<const headerField> fields() const { return {fields_.data(), count_}; }

 private:
  using iterator = std::vector<headerField>::iterator;
  iterator liveEnd() { return fields_.begin() + static_cast<std::ptrdiff_t>(count_); }
  void append(std::string_view name, std::string_view value);

  // The first count_ are the fields; the rest is room for the next ones, their strings
  // keeping what they held.
  std::vector<headerField> fields_;
  std::size_t count_ = 0;
};

using bugdrop::equalFold;

struct request {
  std::string Method;    // exactly as sent
  std::string Target;    // the raw request target
  std::string Path;      // percent-decoded path of Target
  std::string RawPath;   // escaped form, only when it differs from escapePath(Path)
  std::string RawQuery;  // after '?', without it
  int VersionMajor = 1;
  int VersionMinor = 1;
  headers Header;
  // The declared length; none when absent or when the body is chunked (a chunked
  // request that also names a Content-Length counts as having none).
  std::optional<int64_t> ContentLength;
  std::string RemoteAddr;  // "ip:port" of the peer
  // The body, read as it arrives; 0 at its end. Never null while a handler runs.
  io::reader* Body = nullptr;
  // Cancelled when the request's handling ends.
  std::stop_token Context;

  // Yields the escaped path: RawPath when set, else escapePath(Path).
  std::string escapedPath() const;
};

// The answer a handler builds, and a writer of its body. Headers go out with the
// first body bytes that do not fit a small buffer, or when the handler returns; see
// answer_writer.h for framing.
class responseWriter : public io::writer {
 public:
  // The header map, to be filled before writeHeader or the first write.
  virtual headers& header() = 0;
  // Fixes the status (200 when never called). Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes; yields an error once the client can no longer be written to.
  [[nodiscard]] Status write(std::string_view bytes) override = 0;
  // Sends count bytes of the open file fd, from offset on, as body bytes, the way
  // write() would, without moving fd's file offset. The server hands the region to
  // the kernel (sendfile) once the header is out, so file bytes are never copied
  // through the process; this default reads and write()s them. Yields an error when
  // the file ends before count bytes or a read or write fails; what went out before
  // stays sent.
  [[nodiscard]] virtual Status sendFile(int fd, int64_t offset, int64_t count);
  // Sends what is buffered now (headers included).
  virtual void flush() = 0;
  // Marks the answer as cut short after its status went out (a log that turned out
  // corrupt while decoded, an archive whose file shrank): the connection then ends
  // without the body's end being marked, so the client sees an incomplete transfer
  // rather than a whole, shorter answer.
  virtual void abandon() = 0;
  // True once writeHeader or write has been called.
  virtual bool wroteHeader() const = 0;
};

using handler = std::function<void(responseWriter&, request&)>;

// The error reply: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and one line feed. Any Content-Length
// set before is replaced by the reply's own; other headers already set stay.
void error(responseWriter& w, std::string_view text, int status);

// Answers 404 with the error reply "404 page not found".
void notFound(responseWriter& w, request& r);

// Redirects to url with status code (301, 302, ...). A url without a scheme that does
// not start with "/" is resolved against the request path; for GET and HEAD a short
// HTML body names the new location.
void redirect(responseWriter& w, const request& r, std::string_view url, int code);

// Escapes &, <, >, " and ' for HTML text and attribute values ("&amp;", "&lt;",
// "&gt;", "&#34;", "&#39;").
std::string htmlEscape(std::string_view s);
// Appends htmlEscape(s) to out.
void appendHtmlEscaped(std::string& out, std::string_view s);

// The reason phrase for a status code ("Not Found"), "" when unknown.
std::string_view statusText(int code);

// Fills r.Path, r.RawPath and r.RawQuery from r.Target (origin form "/p?q", absolute
// form "http://host/p?q", "*", and for CONNECT the authority form "host:port").
// Fails on a target of another form or a path with a malformed escape.
[[nodiscard]] Status parseRequestTarget(request& r);

// Percent-decodes a path; fails on a malformed escape.
[[nodiscard]] Result<std::string> unescapePath(std::string_view escaped);
using url::escapePath;
// Yields the first value of key in a raw query string ("a=1&b=2"), "" when absent.
// Pairs holding ';' or a malformed escape are skipped; '+' decodes to a space.
std::string queryValue(std::string_view raw_query, std::string_view key);
// Yields every value of key in a raw query string, in order, by the same rules.
std::vector<std::string> queryValues(std::string_view raw_query, std::string_view key);

using url::hostPort;
using url::splitHostPort;

}  // namespace bugdrop::http
