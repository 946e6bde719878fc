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

constexpr std::size_t kCopyBlock = 256 * 1024;

Error notRegular(const std::string& path) { return Error{path + ": not a regular file", {}}; }

// An open file as a reader; closed with the object.
class fileReader final : public io::reader {
 public:
  explicit fileReader(std::string path) : path_(std::move(path)) {}
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;
  ~fileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // O_NONBLOCK keeps a FIFO put in the store from holding the request at open; it
  // changes nothing for a regular file, the only kind that is served.
  [[nodiscard]] Status open() {
    do fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return fail(osError("open", path_, errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(osError("stat", path_, errno));
    if (!S_ISREG(st.st_mode)) return fail(notRegular(path_));
    return {};
  }

  int fd() const { return fd_; }

  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(osError("read", path_, errno));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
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
  struct stat st;
  if (::stat(fs_path.c_str(), &st) != 0) {
    errorReply(w, osError("stat", fs_path, errno));
    return;
  }
  // A FIFO, socket or device would hang the request or never end; only files and
  // directories are served, as in the tarball.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    errorReply(w, notRegular(fs_path));
    return;
  }
  w.header().set("Content-Security-Policy", "default-src 'none'");
  if (S_ISDIR(st.st_mode)) {
    serveDirectory(w, r, fs_path);
    return;
  }
  if (fs_path.ends_with(".gz")) {
    serveGzippedFile(w, r, fs_path, st.st_size);
    return;
  }
  w.header().set("Content-Type", std::string(extensionToMimeType(fs_path)));
  fileserver::serveContent(w, r, fs_path);
}

void serveDirectory(http::responseWriter& w, http::request& r, const std::string& dir_path) {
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
  fileserver::serveContent(w, r, dir_path);
}

void serveGzippedFile(http::responseWriter& w, http::request& r, const std::string& path,
                      int64_t size) {
  // Always text, so that a browser shows a log instead of offering it as a download.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  if (acceptsGzip(r))
    serveGzip(w, r, path, size);
  else
    serveUngzipped(w, r, path);
}

void serveGzip(http::responseWriter& w, http::request& r, const std::string& path, int64_t size) {
  fileReader file(path);
  if (auto st = file.open(); !st) {
    errorReply(w, st.error());
    return;
  }
  w.header().set("Content-Encoding", "gzip");
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (r.Method == "HEAD") return;
  // Exactly the announced bytes: a log that a submission is still writing grows
  // after the look-up, and sending past Content-Length would be refused. Errors past
  // the status line can only shorten the body.
  (void)w.sendFile(file.fd(), 0, size);
}

void serveUngzipped(http::responseWriter& w, http::request& r, const std::string& path) {
  fileReader file(path);
  if (auto st = file.open(); !st) {
    errorReply(w, st.error());
    return;
  }
  auto gz = gzip::gzipReader::open(file);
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
