// The listing endpoint: "/api/listing/" and below, mapped onto the report store.
#pragma once

#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::logserver {

struct logServer {
  std::string root;  // "bugs"

  // Serves the file, directory or tarball the (prefix-stripped) request path names.
  void ServeHTTP(http::responseWriter& w, http::request& r) const;
};

// Yields a handler that cuts prefix from the request path (and its escaped form)
// before calling h; 404 "404 page not found" when the path does not start with it.
http::handler stripPrefix(std::string prefix, http::handler h);

// Maps a file-system error to the answer's text and status: 404 "404 page not
// found", 403 "403 Forbidden", else 500 "500 Internal Server Error".
std::pair<std::string, int> toHTTPError(const Error& e);

}  // namespace bugdrop::logserver
