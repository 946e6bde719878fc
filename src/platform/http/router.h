// The route table: exact patterns ("/health") and subtree patterns ending in "/"
// ("/api/listing/", matching it and everything below). Paths not in clean form are
// redirected (301) to their cleaned form, a subtree's bare form to its trailing-slash
// form (301), the query kept; unknown paths get 404 "404 page not found".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/path.h"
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
  // The exact pattern equal to path, else the longest subtree pattern it starts with.
  const route* match(std::string_view path) const;
  // True when path has no route of its own but path + "/" is a subtree pattern.
  bool wantsTrailingSlash(std::string_view path) const;
  std::vector<route> routes_;  // longest pattern first
};

using ::bugdrop::cleanPath;

// Yields the form the router sends a request path to: rooted, cleaned by cleanPath,
// a trailing slash kept ("" becomes "/", "/a/./b/" becomes "/a/b/").
std::string cleanRoutePath(std::string_view path);

}  // namespace bugdrop::http
