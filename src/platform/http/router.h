// The route table: exact patterns ("/health") and subtree patterns ending in "/"
// ("/api/listing/", matching it and everything below). Paths not in clean form are
// redirected (301) to their cleaned form, a subtree's bare form to its trailing-slash
// form (301), the query kept; unknown paths get 404 "404 page not found".
#pragma once

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace bugdrop::http {

class router {
 public:
  // Registers h for pattern. Registration happens at start-up only.
  void handle(std::string pattern, handler h);
  // Routes one request.
  void serve(responseWriter& w, request& r) const;

 private:
  struct route {
    std::string pattern;
    handler h;
  };
  std::vector<route> routes_;
};

// Yields the lexically cleaned form of a slash-separated path: "." and ".." elements
// resolved, doubled slashes removed; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace bugdrop::http
