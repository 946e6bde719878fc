#include "platform/http/header_check.h"

#include "platform/http/http.h"

namespace bugdrop::http {
namespace {

// equalFold with the length compared inline, which settles nearly every pair here.
bool isField(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && equalFold(name, wanted);
}

}  // namespace

headerCheck checkHeader(std::string_view head) {
  headerCheck out;
  int te_count = 0;
  std::string_view te_value;
  int cl_count = 0;
  int cl_empty = 0;
  int host_count = 0;
  std::size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return out;
  const std::string_view request_line = head.substr(0, pos);
  const bool http10 = request_line.ends_with(" HTTP/1.0");
  const bool http11 = request_line.ends_with(" HTTP/1.1");
  pos += 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    // A line folded onto the previous one (obs-fold) would be joined to it after this
    // check has read it as a field of its own, so the two readings of the header
    // differ: refused outright (RFC 9112 section 5.2).
    if (line.front() == ' ' || line.front() == '\t') {
      out.refuse_status = 400;
      return out;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (isField(name, "Transfer-Encoding")) {
      ++te_count;
      te_value = trimBlanks(line.substr(colon + 1));
    } else if (isField(name, "Content-Length")) {
      ++cl_count;
      if (trimBlanks(line.substr(colon + 1)).empty()) ++cl_empty;
    } else if (isField(name, "Host")) {
      ++host_count;
    }
  }
  // A request must name exactly one host (RFC 9112 section 3.2).
  out.bad_host = http11 && host_count != 1;
  if (te_count > 1 || (te_count == 1 && !equalFold(te_value, "chunked"))) {
    out.refuse_status = 501;
    return out;
  }
  // With chunked coding the length is the chunks' business (RFC 9112 section 6.3).
  bool drop_lengths = (te_count == 1 && cl_count > 0) || (cl_count > 0 && cl_empty == cl_count);
  // Framing that two readers could take differently: the answer goes out, then the
  // connection closes, so nothing after this request's body can pass for a request
  // (RFC 9112 sections 6.1 and 6.3).
  out.close_after = drop_lengths || (http10 && te_count > 0);
  if (!drop_lengths) return out;
  pos = head.find("\r\n") + 2;
  out.rewritten.assign(head.substr(0, pos));
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end + 2 - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), "Content-Length")) {
      continue;
    }
    out.rewritten.append(line);
  }
  return out;
}

}  // namespace bugdrop::http
