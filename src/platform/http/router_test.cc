/*
 * Checks how request paths are cleaned and which handler, redirect or refusal the router then
 * picks. cleanRoutePath is tested alone; the other tests fill a router with handlers that write
 * their own name, pass hand-built requests to serve() and read the answer back from a
 * fixture::responseRecorder. The body thus tells which route was hit.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/response_recorder.h"

namespace bugdrop::http {
namespace {

// "/a/b/../" climbs to "/a" and gets its slash back, "/a/.." ends at "/" with no second slash, and
// "/a/." ends without one because its last character is a dot.
TEST(cleanRoutePath, RootsAndKeepsTheTrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},       {"a/b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/b/../", "/a/"},
      {"/a/..", "/"},  {"//", "/"},     {"/", "/"},           {"/a/b/", "/a/b/"},
      {"/a//", "/a/"}, {"/./", "/"},    {"/a/.", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRoutePath(c.in), c.want) << c.in;
}

// The route table of the service, each handler answering with its own name.
router serviceRoutes() {
  router rt;
  auto named = [](std::string name) {
    // Captures name by copy, as the parameter is gone by the time the handler runs. Writing r.Path
    // too shows which path the handler saw.
    return [name](responseWriter& w, request& r) { (void)w.write(name + " " + r.Path); };
  };
  rt.handle("/api/submit", named("submit"));
  rt.handle("/api/listing/", named("listing"));
  rt.handle("/health", named("health"));
  return rt;
}

TEST(router, RoutesRedirectsAndRefuses) {
  // "/api//listing" cleans to "/api/listing", which lacks the subtree's slash, and one redirect
  // mends both. "/health/" gets 404 because an exact pattern covers neither a trailing slash nor
  // anything below it.
  struct Case {
    std::string method, path, query;
    int status;
    std::string want;  // body for 200/404, Location for 301
  } cases[] = {
      {"GET", "/health", "", 200, "health /health"},
      {"POST", "/health", "", 200, "health /health"},
      {"GET", "/api/submit", "", 200, "submit /api/submit"},
      {"GET", "/api/listing/", "", 200, "listing /api/listing/"},
      {"GET", "/api/listing/2024-03-05/x/a.log.gz", "", 200,
       "listing /api/listing/2024-03-05/x/a.log.gz"},
      {"GET", "/health/", "", 404, "404 page not found\n"},
      {"GET", "/api/submit/", "", 404, "404 page not found\n"},
      {"GET", "/api/listingx", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"GET", "/api/listing", "", 301, "/api/listing/"},
      {"GET", "/api/listing", "a=1&b", 301, "/api/listing/?a=1&b"},
      {"GET", "/api//listing", "", 301, "/api/listing/"},
      {"GET", "/api//submit", "x=1", 301, "/api/submit?x=1"},
      {"GET", "/api/listing/../submit", "", 301, "/api/submit"},
      {"GET", "/api/listing/a/./b/", "q", 301, "/api/listing/a/b/?q"},
      {"GET", "/x/..", "", 301, "/"},
      {"GET", "/api/listing/a b/../c d", "", 301, "/api/listing/c%20d"},
      // CONNECT paths are not cleaned, but still get the trailing slash.
      {"CONNECT", "/api/listing/../submit", "", 200, "listing /api/listing/../submit"},
      {"CONNECT", "/api/listing", "", 301, "/api/listing/"},
  };
  router rt = serviceRoutes();
  for (const auto& c : cases) {
    fixture::responseRecorder w;
    request r;
    r.Method = c.method;
    r.Path = c.path;
    // serve() reads Target only to spot "*"; routing goes by Path.
    r.Target = c.path;
    r.RawQuery = c.query;
    rt.serve(w, r);
    std::string label = c.method + " " + c.path + "?" + c.query;
    ASSERT_EQ(w.status(), c.status) << label;
    if (c.status == 301) {
      EXPECT_EQ(w.header().value("Location"), c.want) << label;
    } else {
      EXPECT_EQ(w.body, c.want) << label;
    }
  }
}

TEST(router, LongestSubtreeWinsAndExactBeatsSubtree) {
  router rt;
  auto named = [](std::string name) {
    return [name](responseWriter& w, request&) { (void)w.write(name); };
  };
  // Registered shortest first, so the router has to do the ordering itself: "/a/b/x" starts with
  // all three subtree patterns. "/a/b/c/d" falls to "ab", since "/a/b/c" matches only itself.
  rt.handle("/", named("root"));
  rt.handle("/a/", named("a"));
  rt.handle("/a/b/", named("ab"));
  rt.handle("/a/b/c", named("abc"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/zzz", "root"}, {"/a/x", "a"}, {"/a/b/x", "ab"}, {"/a/b/c", "abc"}, {"/a/b/c/d", "ab"}};
  for (const auto& c : cases) {
    fixture::responseRecorder w;
    request r;
    r.Method = "GET";
    r.Path = r.Target = c.path;
    rt.serve(w, r);
    EXPECT_EQ(w.body, c.want) << c.path;
  }
}

TEST(router, AsteriskTargetIsRefused) {
  router rt = serviceRoutes();
  fixture::responseRecorder w;
  request r;
  r.Method = "OPTIONS";
  r.Target = r.Path = "*";
  rt.serve(w, r);
  EXPECT_EQ(w.status(), 400);
  // The router sets this only from HTTP/1.1 up, so the test also relies on the version a new
  // request starts with.
  EXPECT_EQ(w.header().value("Connection"), "close");
}

}  // namespace
}  // namespace bugdrop::http
