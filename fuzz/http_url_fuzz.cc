// URL helpers on arbitrary input: escaping round-trips, the router's path cleaning is
// idempotent and leaves no dot or empty elements, redirects send ASCII locations, and
// the address splitter and query reader never misbehave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http/http.h"
#include "platform/http/router.h"
#include "testing/response_recorder.h"

using namespace bugdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  if (auto path = http::unescapePath(in)) {
    auto again = http::unescapePath(http::escapePath(*path));
    if (!again || *again != *path) std::abort();
  }

  std::string routed = http::cleanRoutePath(in);
  if (routed.empty() || routed.front() != '/') std::abort();
  if (http::cleanRoutePath(routed) != routed) std::abort();
  std::string body = routed.substr(0, routed.size() - (routed.size() > 1 && routed.back() == '/'));
  if (body.find("//") != std::string::npos || body.find("/./") != std::string::npos ||
      body.find("/../") != std::string::npos || body.ends_with("/.") || body.ends_with("/..")) {
    std::abort();
  }
  if (http::cleanPath(http::cleanPath(in)) != http::cleanPath(in)) std::abort();

  if (auto hp = http::splitHostPort(in)) {
    if (hp->port.find(':') != std::string::npos) std::abort();
  }
  (void)http::queryValues(in, "format");

  http::request r;
  r.Method = "GET";
  r.Path = routed;
  bugdrop::fixture::responseRecorder w;
  http::redirect(w, r, in, 301);
  for (unsigned char c : w.header().value("Location")) {
    if (c >= 0x80) std::abort();
  }

  r.Target = "/" + in;
  r.Method = "POST";
  if (http::parseRequestTarget(r)) {
    auto back = http::unescapePath(r.escapedPath());
    if (!back || *back != r.Path) std::abort();
  }
  return 0;
}
