#include "platform/fileserver/file_server.h"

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

#include "platform/core/thread_lent.h"
#include "platform/fileserver/listing.h"
#include "platform/fileserver/preconditions.h"
#include "platform/fileserver/range.h"

namespace bugdrop::fileserver {
namespace {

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

// A request's ranges, in a vector its thread keeps unless many ranges grew it.
struct rangesOfARequest;
using keptRanges = threadLent<std::vector<byteRange>, rangesOfARequest, 16>;

void serveRegular(http::responseWriter& w, const http::request& r, int fd, const struct stat& st,
                  std::string_view default_type) {
  modTime mtime{st.st_mtim};
  setLastModified(w, mtime);
  auto pre = checkPreconditions(w, r, mtime);
  if (pre.answered) return;
  std::string_view range_header = pre.range;

  if (!w.header().has("Content-Type")) w.header().set("Content-Type", default_type);
  const int64_t size = st.st_size;

  keptRanges kept;
  std::vector<byteRange>& ranges = kept.value;
  if (!range_header.empty()) {
    if (auto parsed = parseRange(range_header, size, ranges); !parsed) {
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
  std::string ctype;  // each part's, for several ranges
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    contentRangeRoom room;
    w.header().set("Content-Range", contentRange(ranges[0], size, room));
  } else if (ranges.size() > 1) {
    status = 206;
    ctype = w.header().value("Content-Type");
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

// Every path is opened before its type is known, so: O_NONBLOCK, opening a FIFO must
// not wait for a writer; O_NOCTTY, a terminal device must not become the service's
// controlling terminal. Regular files and directories read the same with both.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int openReadOnly(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), kOpenFlags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void errorReply(http::responseWriter& w, const Error& e) {
  auto [text, status] = errorStatus(e);
  http::error(w, text, status);
}

std::pair<std::string, int> errorStatus(const Error& e) {
  if (e.code == std::errc::no_such_file_or_directory) return {"404 page not found", 404};
  if (e.code == std::errc::permission_denied || e.code == std::errc::operation_not_permitted)
    return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

Result<openedPath> openPath(const std::string& fs_path) {
  openedPath f;
  int fd = openReadOnly(fs_path);
  if (fd >= 0) {
    f.fd.reset(fd);
    if (::fstat(fd, &f.st) != 0) return fail(osError("stat", fs_path, errno));
    return f;
  }
  f.open_error = osError("open", fs_path, errno);
  // A path that exists but cannot be opened is still answered as what it is: a
  // redirect, or the open's own error where the content would have been read.
  if (::stat(fs_path.c_str(), &f.st) != 0) return fail(osError("stat", fs_path, errno));
  return f;
}

void serveContent(http::responseWriter& w, const http::request& r, const std::string& fs_path,
                  const openedPath& f) {
  if (r.Path.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  if (!f.fd) {
    errorReply(w, f.open_error);
    return;
  }
  if (S_ISREG(f.st.st_mode)) {
    serveRegular(w, r, f.fd.get(), f.st, "application/octet-stream");
    return;
  }
  if (!S_ISDIR(f.st.st_mode)) {
    // A FIFO or device has no size to announce and may never end.
    errorReply(w, Error{fs_path + ": not a regular file", {}});
    return;
  }
  if (r.Path.empty() || r.Path.back() != '/') {
    localRedirect(w, r, std::string(baseName(r.Path)) + "/");
    return;
  }
  // The entries read for the listing say whether an index file can be there, so a
  // listing costs no failed open of it.
  auto entries = readDirectory(f.fd.get(), fs_path);
  if (!entries || mayHaveIndexFile(*entries)) {
    uniqueFd index(::openat(f.fd.get(), "index.html", kOpenFlags));
    struct stat index_st;
    if (index && ::fstat(index.get(), &index_st) == 0 && S_ISREG(index_st.st_mode)) {
      serveRegular(w, r, index.get(), index_st, "text/html; charset=utf-8");
      return;
    }
  }
  modTime mtime{f.st.st_mtim};
  if (notModifiedSince(r, mtime)) {
    writeNotModified(w);
    return;
  }
  setLastModified(w, mtime);
  if (!entries) {
    listingError(w, entries.error());
    return;
  }
  writeListing(w, std::move(*entries));
}

}  // namespace bugdrop::fileserver
