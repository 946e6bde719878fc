#include "listing/log_server.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "listing/serve_file.h"
#include "platform/core/logger.h"
#include "platform/core/path.h"
#include "platform/core/thread_lent.h"
#include "platform/fileserver/file_server.h"

namespace bugdrop::listing {

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

bool containsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isPathSeparator(path[i])) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::pair<std::string, int> toHTTPError(const Error& e) { return fileserver::errorStatus(e); }

namespace {

// Paths longer than this are not kept for the next request.
constexpr std::size_t kKeptPath = 4096;
template <class Use>
using lentString = threadLent<std::string, Use, kKeptPath>;

}  // namespace

http::handler stripPrefix(std::string prefix, http::handler h) {
  if (prefix.empty()) return h;
  return [prefix = std::move(prefix), h = std::move(h)](http::responseWriter& w, http::request& r) {
    // The escaped form must lose the prefix too: when part of the prefix was written
    // with percent escapes the two forms no longer line up, and the request is not
    // one for this subtree.
    if (!r.Path.starts_with(prefix) || !(r.RawPath.empty() || r.RawPath.starts_with(prefix))) {
      http::notFound(w, r);
      return;
    }
    // The request itself is shortened for the call and given its paths back after, so
    // that a wrapper around this handler still sees the path that was asked for.
    struct stripped;
    lentString<stripped> room;
    std::string path = std::exchange(r.Path, std::move(room.value));
    std::string raw_path = std::move(r.RawPath);
    r.Path.assign(path, prefix.size());
    r.RawPath.clear();
    if (!raw_path.empty()) r.RawPath.assign(raw_path, prefix.size());
    h(w, r);
    room.value = std::exchange(r.Path, std::move(path));
    r.RawPath = std::move(raw_path);
  };
}

namespace {

// path, relative to the working directory when it is not absolute, made absolute and
// clean; fails with the working directory's error.
Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return fail(osError("getwd", ".", errno));
  return cleanPath(std::string(cwd) + "/" + path);
}

}  // namespace

logServer::logServer(std::string root) : root_(std::move(root)) {
  if (auto abs = absolutePath(root_)) root_ = std::move(*abs);
}

void logServer::ServeHTTP(http::responseWriter& w, http::request& r) const {
  if (!r.Path.starts_with('/')) r.Path.insert(r.Path.begin(), '/');
  log::println("Serving", r.Path);

  std::string cleaned_path;
  std::string_view cleaned = r.Path;
  if (cleaned.size() > 1 && cleaned.ends_with('/') &&
      isCleanPath(cleaned.substr(0, cleaned.size() - 1))) {
    // A directory's path: cleaning only takes its last slash off.
    cleaned.remove_suffix(1);
  } else if (!isCleanPath(cleaned)) {
    cleaned_path = cleanPath(r.Path);
    cleaned = cleaned_path;
  }
  // Cleaning removes every ".." between slashes; one next to a backslash survives it
  // and would climb out of the store on a system that takes '\' as a separator.
  if (containsDotDot(cleaned) || cleaned.find('\0') != std::string_view::npos) {
    http::error(w, "invalid URL path", 400);
    return;
  }
  struct joinedPath;
  lentString<joinedPath> room;
  std::string& joined = room.value;
  if (root_.starts_with('/')) {
    // Both halves are clean and rooted, so joining them keeps the result clean.
    if (cleaned == "/") {
      joined = root_;
    } else {
      joined.reserve(root_.size() + cleaned.size());
      if (root_ != "/") joined.append(root_);
      joined.append(cleaned);
    }
  } else {
    joined = cleanPath(root_ + "/" + std::string(cleaned));
  }
  if (!joined.starts_with('/')) {
    auto abs = absolutePath(joined);
    if (!abs) {
      auto [text, status] = toHTTPError(abs.error());
      http::error(w, text, status);
      return;
    }
    joined = std::move(*abs);
  }
  serveFile(w, r, joined);
}

}  // namespace bugdrop::listing
