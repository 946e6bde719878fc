#include "platform/http/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/http/router.h"

namespace bugdrop::http {

namespace {

// equalFold for field names, with the tests that settle most pairs done inline: the
// length, and the first letter's case-folded value.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  if ((a[0] | 0x20) != (b[0] | 0x20)) return false;
  return equalFold(a, b);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// A raw path is a faithful encoding when every byte is a pchar, a sub-delim or part of
// an escape; anything else would be altered by a client re-sending it.
bool validEncodedPath(std::string_view s) { return url::validEncoded(s, url::escapeMode::path); }

Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        std::string text = "invalid URL escape \"";
        text.append(bad).append("\"");
        return fail(std::move(text));
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Location must be ASCII; bytes of a UTF-8 path are sent percent-encoded.
std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// True when url names a scheme ("http:") or an authority ("//host"): such a
// location is sent as given, everything else is resolved against the request path.
bool isAbsoluteLocation(std::string_view url) {
  if (url.starts_with("//")) return true;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view s) {
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    switch (s[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(s.substr(plain, i - plain)).append(entity);
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

std::optional<std::string_view> headers::get(std::string_view name) const {
  for (const auto& f : fields()) {
    if (sameName(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields()) {
    if (sameName(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

namespace {

// What clear() keeps: room for this many fields, each string no larger than
// kKeptFieldRoom, so that a map reused for many headers holds little after a big one.
constexpr std::size_t kKeptFields = 32;
constexpr std::size_t kKeptFieldRoom = 1024;

// Copies v into s. A field's name or value mostly fits the room s has already, and
// then this costs little more than the copy, where assign weighs as much again.
void copyInto(std::string& s, std::string_view v) {
  // The size given to the lambda may be the room grown to, not the size asked for.
  s.resize_and_overwrite(v.size(), [v](char* p, std::size_t) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

}  // namespace

void headers::append(std::string_view name, std::string_view value) {
  if (count_ < fields_.size()) {
    headerField& f = fields_[count_];
    copyInto(f.name, name);
    copyInto(f.value, value);
  } else {
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back(std::string(name), std::string(value));
  }
  ++count_;
}

void headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), liveEnd(),
                         [&](const headerField& f) { return sameName(f.name, name); });
  if (it == liveEnd()) {
    append(name, value);
    return;
  }
  copyInto(it->value, value);
  // Later duplicates go; the first keeps its place so the order stays stable.
  auto rest = std::remove_if(it + 1, liveEnd(),
                             [&](const headerField& f) { return sameName(f.name, name); });
  count_ = static_cast<std::size_t>(rest - fields_.begin());
}

void headers::clear() {
  count_ = 0;
  if (fields_.size() > kKeptFields) fields_.resize(kKeptFields);
  for (headerField& f : fields_) {
    emptyKeeping(f.name, kKeptFieldRoom);
    emptyKeeping(f.value, kKeptFieldRoom);
  }
}

bool headers::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields()) {
    if (!sameName(f.name, name)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      if (equalFold(trimBlanks(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

void headers::add(std::string_view name, std::string_view value) { append(name, value); }

void headers::remove(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), liveEnd(),
                             [&](const headerField& f) { return sameName(f.name, name); });
  count_ = static_cast<std::size_t>(rest - fields_.begin());
}

std::string request::escapedPath() const {
  if (!RawPath.empty() && validEncodedPath(RawPath)) {
    auto decoded = unescapePath(RawPath);
    if (decoded && *decoded == Path) return RawPath;
  }
  // "*" is the whole target of "OPTIONS *" and must not become "%2A".
  if (Path == "*") return Path;
  return escapePath(Path);
}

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
    if (n == 0) return fail("file ended before the announced length");
    if (auto s = write(std::string_view(block.get(), static_cast<std::size_t>(n))); !s) return s;
    offset += n;
    count -= n;
  }
  return {};
}

void error(responseWriter& w, std::string_view text, int status) {
  headers& h = w.header();
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  // The reply is complete as written, so it names its own length: a handler that
  // flushes it before draining a large upload then still sends a length-delimited
  // answer, which a client that stopped uploading can read to its end.
  h.set("Content-Length", std::to_string(body.size()));
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(body);
}

void notFound(responseWriter& w, request&) { error(w, "404 page not found", 404); }

void redirect(responseWriter& w, const request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  if (!isAbsoluteLocation(url)) {
    // Resolve against the request path ourselves (RFC 7231 section 7.1.2 allows a
    // relative Location, but older clients resolve it wrongly).
    std::string_view old_path = r.Path.empty() ? std::string_view("/") : std::string_view(r.Path);
    if (url.empty() || url[0] != '/') {
      std::string_view old_dir = old_path.substr(0, old_path.rfind('/') + 1);
      url.insert(0, old_dir);
    }
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }

  headers& h = w.header();
  bool had_type = h.has("Content-Type");
  h.set("Location", hexEscapeNonAscii(url));
  bool get_or_head = r.Method == "GET" || r.Method == "HEAD";
  if (!had_type && get_or_head) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  // A short note for clients that do not follow redirects; HEAD gets none anyway.
  if (!had_type && r.Method == "GET") {
    std::string body = "<a href=\"";
    body.append(htmlEscape(url)).append("\">").append(statusText(code)).append("</a>.\n\n");
    (void)w.write(body);
  }
}

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Result<std::string> unescapePath(std::string_view escaped) { return unescape(escaped, false); }

Status parseRequestTarget(request& r) {
  std::string_view rest = r.Target;
  r.Path.clear();
  r.RawPath.clear();
  r.RawQuery.clear();
  if (rest.empty()) return fail("empty request target");
  if (rest == "*") {
    r.Path = "*";
    return {};
  }
  if (rest[0] != '/') {
    if (r.Method == "CONNECT" && rest.find('/') == std::string_view::npos) {
      // Authority form: there is no path to route by.
      return {};
    }
    if (!isAbsoluteLocation(rest) || rest.starts_with("//"))
      return fail("request target is neither a path nor an absolute URL");
    rest.remove_prefix(rest.find(':') + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/?");
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    r.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Most paths hold nothing to decode and are their own escaped form.
  if (url::escapesToItself(rest, url::escapeMode::path)) {
    r.Path.assign(rest);
    return {};
  }
  auto path = unescapePath(rest);
  if (!path) return fail(path.error());
  r.Path = std::move(*path);
  if (rest != escapePath(r.Path) && validEncodedPath(rest)) r.RawPath = std::string(rest);
  return {};
}

std::vector<std::string> queryValues(std::string_view raw_query, std::string_view key) {
  std::vector<std::string> out;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query.substr(0, raw_query.find('&'));
    raw_query.remove_prefix(std::min(raw_query.size(), pair.size() + 1));
    // A ';' separator is refused rather than guessed at (it once split pairs).
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto k = unescape(raw_key, true);
    if (!k || *k != key) continue;
    auto v = unescape(raw_value, true);
    if (!v) continue;
    out.push_back(std::move(*v));
  }
  return out;
}

std::string queryValue(std::string_view raw_query, std::string_view key) {
  auto all = queryValues(raw_query, key);
  return all.empty() ? std::string() : std::move(all.front());
}

}  // namespace bugdrop::http
