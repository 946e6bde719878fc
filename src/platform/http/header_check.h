// The raw request header, checked before Beast parses it.
#pragma once

#include <string>
#include <string_view>

namespace bugdrop::http {

// Inspects the raw header before Beast does. Beast takes a body with an unknown
// transfer coding as empty and parses it as the next request (request smuggling),
// and it rejects an empty Content-Length or one next to chunked coding, which are
// both answered here as "no Content-Length". Yields the header to parse (rewritten
// when a field had to go) or the status to refuse with.
struct headerCheck {
  int refuse_status = 0;
  std::string rewritten;  // empty when the header can be parsed as received
};

// head runs from the request line through the blank line.
headerCheck checkHeader(std::string_view head);

}  // namespace bugdrop::http
