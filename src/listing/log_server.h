// The listing endpoint: "/api/listing/" and below, mapped onto the report store. The
// path rules that keep every request inside the store live here; what is sent for
// the path they yield is serve_file.h's.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::listing {

class logServer {
 public:
  // root ("bugs") is made absolute here, once: the working directory never changes
  // while the service runs. Should that fail, each request tries again.
  explicit logServer(std::string root);

  // Serves the file, directory or tarball the (prefix-stripped) request path names.
  // Roots r.Path ("/" in front when missing), logs "Serving <path>", answers 400
  // "invalid URL path" for a ".." element or a NUL byte after cleaning, and otherwise
  // hands root + the cleaned path, made absolute, to serveFile.
  void ServeHTTP(http::responseWriter& w, http::request& r) const;

 private:
  std::string root_;
};

// Yields a handler that cuts prefix from the request path (and its escaped form)
// before calling h; 404 "404 page not found" when the path does not start with it.
http::handler stripPrefix(std::string prefix, http::handler h);

// Maps a file-system error to the answer's text and status: 404 "404 page not
// found", 403 "403 Forbidden", else 500 "500 Internal Server Error".
std::pair<std::string, int> toHTTPError(const Error& e);

// True when one of the elements of path, split at '/' and '\', is exactly "..".
bool containsDotDot(std::string_view path);

// True for '/' and '\', the separators containsDotDot splits at.
bool isPathSeparator(char c);

}  // namespace bugdrop::listing
