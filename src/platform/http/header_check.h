// The raw request header, checked before Beast parses it.
#pragma once

#include <string>
#include <string_view>

namespace bugdrop::http {

// Inspects the raw header before Beast does, so that nothing can be read one way
// here and another way there (request smuggling):
// - a transfer coding other than chunked is refused with 501 (Beast would take the
//   body as empty and parse it as the next request);
// - a folded line (obs-fold), and an HTTP/1.1 request without exactly one Host, are
//   refused with 400 (the Host check once the header has parsed, so an oversized
//   header still gets its 431);
// - an empty Content-Length, or one next to chunked coding, counts as no
//   Content-Length (Beast rejects both itself); such a request, and an HTTP/1.0
//   request with a Transfer-Encoding, is answered and then the connection closed.
// Yields the header to parse (rewritten when a field had to go), whether to close
// after the answer, or the status to refuse with.
struct headerCheck {
  int refuse_status = 0;
  bool close_after = false;
  bool bad_host = false;
  std::string rewritten;  // empty when the header can be parsed as received
};

// head runs from the request line through the blank line.
headerCheck checkHeader(std::string_view head);

}  // namespace bugdrop::http
