#include "listing/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "listing/log_server.h"
#include "listing/tarball.h"
#include "platform/core/io.h"
#include "platform/core/logger.h"
#include "platform/fileserver/file_server.h"
#include "platform/gzip/gzip_reader.h"

namespace bugdrop::listing {
namespace {

using fileserver::errorReply;

// A log decoded on the fly is read in blocks of kReadBlock and goes out in blocks of
// kCopyBlock, each one write on the connection: system calls stay a small share of
// the cost next to inflate. Blocks of 256 KiB out, which stay in a core's own cache
// with the window, cost more server CPU per byte than 1 MiB ones in the benchmark:
// four times the sends and the client's wake-ups outweigh the cache.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kCopyBlock = 1024 * 1024;

Error notRegular(const std::string& path) { return Error{path + ": not a regular file", {}}; }

// A descriptor opened by the caller, read as a stream.
class fdReader final : public io::reader {
 public:
  fdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(osError("read", path_, errno));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

std::string_view extensionToMimeType(std::string_view path) {
  if (path.ends_with(".txt")) return "text/plain; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".jpg")) return "image/jpeg";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

bool acceptsGzip(const http::request& r) {
  for (std::string_view value : r.Header.values("Accept-Encoding")) {
    std::size_t i = 0;
    while (i < value.size()) {
      std::size_t end = value.find_first_of(" \t\n,", i);
      if (end == std::string_view::npos) end = value.size();
      if (value.substr(i, end - i) == "gzip") return true;
      i = end + 1;
    }
  }
  return false;
}

void serveFile(http::responseWriter& w, http::request& r, const std::string& fs_path) {
  auto f = fileserver::openPath(fs_path);
  if (!f) {
    errorReply(w, f.error());
    return;
  }
  const mode_t mode = f->st.st_mode;
  // A FIFO, socket or device would hang the request or never end; only files and
  // directories are served, as in the tarball.
  if (!S_ISDIR(mode) && !S_ISREG(mode)) {
    errorReply(w, notRegular(fs_path));
    return;
  }
  w.header().set("Content-Security-Policy", "default-src 'none'");
  if (S_ISDIR(mode)) {
    serveDirectory(w, r, fs_path, *f);
    return;
  }
  if (fs_path.ends_with(".gz")) {
    serveGzippedFile(w, r, fs_path, *f);
    return;
  }
  w.header().set("Content-Type", extensionToMimeType(fs_path));
  fileserver::serveContent(w, r, fs_path, *f);
}

void serveDirectory(http::responseWriter& w, http::request& r, const std::string& dir_path,
                    const fileserver::openedPath& dir) {
  auto formats = http::queryValues(r.RawQuery, "format");
  if (formats.size() == 1 && formats.front() == "tar.gz") {
    log::println("Serving tarball of", dir_path);
    if (auto st = serveTarball(w, r, dir_path); !st) {
      errorReply(w, st.error());
      log::println("Error", st.error());
    }
    return;
  }
  log::println("Serving directory listing of", dir_path);
  fileserver::serveContent(w, r, dir_path, dir);
}

void serveGzippedFile(http::responseWriter& w, http::request& r, const std::string& path,
                      const fileserver::openedPath& f) {
  // Always text, so that a browser shows a log instead of offering it as a download.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  if (acceptsGzip(r))
    serveGzip(w, r, f, f.st.st_size);
  else
    serveUngzipped(w, r, path, f);
}

void serveGzip(http::responseWriter& w, http::request& r, const fileserver::openedPath& f,
               int64_t size) {
  if (!f.fd) {
    errorReply(w, f.open_error);
    return;
  }
  w.header().set("Content-Encoding", "gzip");
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (r.Method == "HEAD") return;
  // Exactly the announced bytes: a log that a submission is still writing grows
  // after the look-up, and sending past Content-Length would be refused. Errors past
  // the status line can only shorten the body.
  (void)w.sendFile(f.fd.get(), 0, size);
}

void serveUngzipped(http::responseWriter& w, http::request& r, const std::string& path,
                    const fileserver::openedPath& f) {
  if (!f.fd) {
    errorReply(w, f.open_error);
    return;
  }
  fdReader file(f.fd.get(), path);
  auto gz = gzip::gzipReader::open(file, kReadBlock);
  if (!gz) {
    errorReply(w, gz.error());
    return;
  }
  w.writeHeader(200);
  if (r.Method == "HEAD") return;
  // A log that ends early or turns out corrupt must not arrive as a whole, shorter
  // one: the answer is abandoned, so the client sees the transfer cut off.
  if (io::copyResult copied = io::copy(w, **gz, kCopyBlock); !copied.status) w.abandon();
}

}  // namespace bugdrop::listing
