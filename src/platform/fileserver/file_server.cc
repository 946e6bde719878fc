#include "platform/fileserver/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>

#include "platform/core/logger.h"

namespace bugdrop::fileserver {
namespace {

// Closes a descriptor on every path out of a request.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void errorReply(http::responseWriter& w, const Error& e) {
  auto [text, status] = errorStatus(e);
  http::error(w, text, status);
}

// Optional whitespace around list elements (RFC 7230 section 3.2.3): blanks and tabs.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A byte position: 1*DIGIT (RFC 7233 section 2.1), within int64.
std::optional<int64_t> parsePos(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An entity tag at the start of s (RFC 7232 section 2.3), with what follows it; an
// empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// True when an If-Match / If-None-Match list names "*". No entity tag is ever sent
// for a file, so a listed tag can never match and only the wildcard counts.
bool listHasWildcard(std::string_view list) {
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

struct modTime {
  struct timespec ts {};
  // The Unix epoch counts as "unknown": a file with it gets no Last-Modified and no
  // date comparison.
  bool unset() const { return ts.tv_sec == 0 && ts.tv_nsec == 0; }
  // Dates on the wire have whole seconds, so comparisons drop the fraction.
  std::time_t seconds() const { return ts.tv_sec; }
};

enum class cond { none, yes, no };

bool isGetOrHead(const http::request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

cond checkIfModifiedSince(const http::request& r, const modTime& mtime) {
  if (!isGetOrHead(r)) return cond::none;
  auto ims = r.Header.value("If-Modified-Since");
  if (ims.empty() || mtime.unset()) return cond::none;
  auto t = parseHTTPDate(ims);
  if (!t) return cond::none;
  return mtime.seconds() <= *t ? cond::no : cond::yes;
}

cond checkIfUnmodifiedSince(const http::request& r, const modTime& mtime) {
  auto ius = r.Header.value("If-Unmodified-Since");
  if (ius.empty() || mtime.unset()) return cond::none;
  auto t = parseHTTPDate(ius);
  if (!t) return cond::none;
  return mtime.seconds() <= *t ? cond::yes : cond::no;
}

cond checkIfRange(const http::request& r, const modTime& mtime) {
  if (!isGetOrHead(r)) return cond::none;
  auto ir = r.Header.value("If-Range");
  if (ir.empty()) return cond::none;
  // An entity tag never matches: we send none.
  if (!scanETag(ir).first.empty()) return cond::no;
  auto t = parseHTTPDate(ir);
  if (!t) return cond::no;
  return *t == mtime.seconds() ? cond::yes : cond::no;
}

void writeNotModified(http::responseWriter& w) {
  // RFC 7232 section 4.1: a 304 describes the stored representation, not a body.
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.header().remove("Content-Encoding");
  w.writeHeader(304);
}

void setLastModified(http::responseWriter& w, const modTime& mtime) {
  if (!mtime.unset()) w.header().set("Last-Modified", formatHTTPDate(mtime.seconds()));
}

// RFC 7232 section 6 order of evaluation. Yields true when the answer is complete,
// else leaves in range_header the Range value still to honour ("" for none).
bool checkPreconditions(http::responseWriter& w, const http::request& r, const modTime& mtime,
                        std::string_view& range_header) {
  cond c = cond::none;
  if (auto im = r.Header.value("If-Match"); !im.empty())
    c = listHasWildcard(im) ? cond::yes : cond::no;
  if (c == cond::none) c = checkIfUnmodifiedSince(r, mtime);
  if (c == cond::no) {
    w.writeHeader(412);
    return true;
  }
  auto inm = r.Header.value("If-None-Match");
  if (!inm.empty()) {
    if (listHasWildcard(inm)) {
      if (isGetOrHead(r))
        writeNotModified(w);
      else
        w.writeHeader(412);
      return true;
    }
  } else if (checkIfModifiedSince(r, mtime) == cond::no) {
    writeNotModified(w);
    return true;
  }
  range_header = r.Header.value("Range");
  if (!range_header.empty() && checkIfRange(r, mtime) == cond::no) range_header = {};
  return false;
}

std::string contentRange(const byteRange& ra, int64_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) +
         "/" + std::to_string(size);
}

std::string newBoundary() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) {
    auto b = static_cast<unsigned char>(random());
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The header block of one part of a multipart/byteranges body (RFC 7233 appendix A);
// the first part has no CRLF before its delimiter.
std::string partHeader(const std::string& boundary, bool first, const byteRange& ra,
                       std::string_view ctype, int64_t size) {
  std::string out = first ? "--" : "\r\n--";
  out += boundary;
  out += "\r\nContent-Range: " + contentRange(ra, size);
  out += "\r\nContent-Type: ";
  out += ctype;
  out += "\r\n\r\n";
  return out;
}

std::string closingDelimiter(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Copies length bytes from offset of fd to w, never more even when the file has
// grown since it was measured. A short file or a failed write ends it quietly: the
// status line has gone out and the client sees a short body.
bool copyRange(http::responseWriter& w, int fd, int64_t offset, int64_t length) {
  return static_cast<bool>(w.sendFile(fd, offset, length));
}

void serveRegular(http::responseWriter& w, const http::request& r, int fd, const struct stat& st,
                  std::string_view default_type) {
  modTime mtime{st.st_mtim};
  setLastModified(w, mtime);
  std::string_view range_header;
  if (checkPreconditions(w, r, mtime, range_header)) return;

  if (!w.header().has("Content-Type")) w.header().set("Content-Type", std::string(default_type));
  std::string ctype(w.header().value("Content-Type"));
  const int64_t size = st.st_size;

  std::vector<byteRange> ranges;
  if (!range_header.empty()) {
    auto parsed = parseRange(range_header, size);
    if (parsed) {
      ranges = std::move(*parsed);
    } else {
      bool no_overlap = parsed.error().text == kNoOverlap;
      // Clients that send a Range with every request get an empty file, not a 416.
      if (!(no_overlap && size == 0)) {
        if (no_overlap) w.header().set("Content-Range", "bytes */" + std::to_string(size));
        http::error(w, parsed.error().text, 416);
        return;
      }
    }
  }
  // Overlapping ranges that add up to more than the file itself are a client bug or
  // an amplification attempt; the whole file is cheaper for both sides.
  int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  if (sum > size) ranges.clear();

  int status = 200;
  int64_t send_size = size;
  std::string boundary;
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    w.header().set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = newBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i)
      send_size +=
          static_cast<int64_t>(partHeader(boundary, i == 0, ranges[i], ctype, size).size()) +
          ranges[i].length;
    send_size += static_cast<int64_t>(closingDelimiter(boundary).size());
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(send_size));
  w.writeHeader(status);
  if (r.Method == "HEAD") return;

  if (ranges.empty()) {
    (void)copyRange(w, fd, 0, size);
  } else if (ranges.size() == 1) {
    (void)copyRange(w, fd, ranges[0].start, ranges[0].length);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!w.write(partHeader(boundary, i == 0, ranges[i], ctype, size))) return;
      if (!copyRange(w, fd, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.write(closingDelimiter(boundary));
  }
}

struct listEntry {
  std::string name;
  bool dir = false;
};

void listDirectory(http::responseWriter& w, int fd, const std::string& fs_path) {
  std::vector<listEntry> entries;
  // getdents64 straight on the open descriptor: opendir would reopen or duplicate it
  // and allocate a 32 KiB buffer for every listing.
  alignas(struct dirent64) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = osError("readdirent", fs_path, errno);
      log::println("http: error reading directory:", e);
      http::error(w, "Error reading directory", 500);
      return;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out; the entry's own type still decides,
        // so a symbolic link to a directory stays a plain entry.
        struct stat st;
        is_dir = ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(name), is_dir});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const listEntry& a, const listEntry& b) { return a.name < b.name; });

  std::string body = "<pre>\n";
  for (auto& e : entries) {
    if (e.dir) e.name.push_back('/');
    body += "<a href=\"";
    body += listingHref(e.name);
    body += "\">";
    body += htmlEscape(e.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  (void)w.write(body);
}

// A 301 to a location relative to the request path, carrying the query along.
void localRedirect(http::responseWriter& w, const http::request& r, std::string location) {
  if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
}

// The last element of a slash-separated path, trailing slashes ignored; "/" for a
// path of slashes only.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

int openReadOnly(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::pair<std::string, int> errorStatus(const Error& e) {
  if (e.code == std::errc::no_such_file_or_directory) return {"404 page not found", 404};
  if (e.code == std::errc::permission_denied || e.code == std::errc::operation_not_permitted)
    return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

void serveContent(http::responseWriter& w, const http::request& r, const std::string& fs_path) {
  if (r.Path.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  fileHandle f(openReadOnly(fs_path));
  if (f.get() < 0) {
    errorReply(w, osError("open", fs_path, errno));
    return;
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) {
    errorReply(w, osError("stat", fs_path, errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    serveRegular(w, r, f.get(), st, "application/octet-stream");
    return;
  }
  if (r.Path.empty() || r.Path.back() != '/') {
    localRedirect(w, r, std::string(baseName(r.Path)) + "/");
    return;
  }
  fileHandle index(::openat(f.get(), "index.html", O_RDONLY | O_CLOEXEC));
  struct stat index_st;
  if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && !S_ISDIR(index_st.st_mode)) {
    serveRegular(w, r, index.get(), index_st, "text/html; charset=utf-8");
    return;
  }
  modTime mtime{st.st_mtim};
  if (checkIfModifiedSince(r, mtime) == cond::no) {
    writeNotModified(w);
    return;
  }
  setLastModified(w, mtime);
  listDirectory(w, f.get(), fs_path);
}

Result<std::vector<byteRange>> parseRange(std::string_view header, int64_t size) {
  std::vector<byteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return fail(std::string(kInvalidRange));
  header.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    auto comma = header.find(',');
    std::string_view one = trimOWS(header.substr(0, comma));
    if (!one.empty()) {
      auto dash = one.find('-');
      if (dash == std::string_view::npos) return fail(std::string(kInvalidRange));
      std::string_view first = trimOWS(one.substr(0, dash));
      std::string_view last = trimOWS(one.substr(dash + 1));
      if (first.empty()) {
        // A suffix range: the last N bytes (RFC 7233 section 2.1).
        auto n = parsePos(last);
        if (!n) return fail(std::string(kInvalidRange));
        // A zero-length suffix selects nothing, so it is unsatisfiable (section 2.1),
        // as is any suffix of an empty file.
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          int64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto start = parsePos(first);
        if (!start) return fail(std::string(kInvalidRange));
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parsePos(last);
          if (!end || *start > *end) return fail(std::string(kInvalidRange));
          int64_t stop = std::min(*end, size - 1);
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return fail(std::string(kNoOverlap));
  return ranges;
}

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A tiny cursor over a date string; every step fails closed.
struct dateScanner {
  std::string_view s;
  bool ok = true;

  bool literal(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
      return true;
    }
    return ok = false;
  }
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (s.size() >= names[i].size() && http::equalFold(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // Exactly width digits; with space_pad a leading blank may stand for a zero.
  int digits(std::size_t width, bool space_pad = false) {
    if (!ok || s.size() < width) return ok = false, -1;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = s[i];
      if (space_pad && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return ok = false, -1;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(width);
    return v;
  }
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || month > 11 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  int max_day = kDaysIn[month] + (month == 1 && isLeap(year) ? 1 : 0);
  if (day > max_day) return std::nullopt;
  // Days from the civil date (H. Hinnant's algorithm), independent of the local zone.
  int y = year - (month < 2 ? 1 : 0);
  int m = month + 1;
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

}  // namespace

std::string formatHTTPDate(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
                tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

std::optional<std::time_t> parseHTTPDate(std::string_view value) {
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    dateScanner d{value};
    d.name(kDays);
    d.literal(", ");
    int day = d.digits(2);
    d.literal(" ");
    int month = d.name(kMonths);
    d.literal(" ");
    int year = d.digits(4);
    d.literal(" ");
    int hour = d.digits(2);
    d.literal(":");
    int minute = d.digits(2);
    d.literal(":");
    int second = d.digits(2);
    d.literal(" GMT");
    if (d.ok && d.s.empty()) return toTime(year, month, day, hour, minute, second);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    dateScanner d{value};
    d.name(kLongDays);
    d.literal(", ");
    int day = d.digits(2);
    d.literal("-");
    int month = d.name(kMonths);
    d.literal("-");
    int yy = d.digits(2);
    d.literal(" ");
    int hour = d.digits(2);
    d.literal(":");
    int minute = d.digits(2);
    d.literal(":");
    int second = d.digits(2);
    d.literal(" GMT");
    // Two-digit years: 69..99 are 19xx, the rest 20xx (the POSIX strptime pivot).
    if (d.ok && d.s.empty())
      return toTime(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, hour, minute, second);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    dateScanner d{value};
    d.name(kDays);
    d.literal(" ");
    int month = d.name(kMonths);
    d.literal(" ");
    int day = d.digits(2, true);
    d.literal(" ");
    int hour = d.digits(2);
    d.literal(":");
    int minute = d.digits(2);
    d.literal(":");
    int second = d.digits(2);
    d.literal(" ");
    int year = d.digits(4);
    if (d.ok && d.s.empty()) return toTime(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

std::string listingHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto first_segment = name.substr(0, name.find('/'));
  if (first_segment.find(':') != std::string_view::npos) out = "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace bugdrop::fileserver
