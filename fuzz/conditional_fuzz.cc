// HTTP dates and the conditional request headers on arbitrary values: a date that
// parses is written back in the one fixed form, which parses to the same second; the
// preconditions either answer 304 (GET and HEAD only) or 412, or leave the request
// to go on with the Range value it came with or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fileserver/preconditions.h"
#include "platform/http/http_date.h"
#include "testing/response_recorder.h"

using namespace bugdrop;

namespace {

constexpr std::string_view kFields[] = {
    "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range"};
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};

void checkDate(std::string_view value) {
  auto t = http::parseHTTPDate(value);
  if (!t) return;
  std::string written = http::formatHTTPDate(*t);
  if (written.size() != 29 || !written.ends_with(" GMT")) std::abort();
  auto again = http::parseHTTPDate(written);
  if (!again || *again != *t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 5 bytes of modification time (seconds), 1 for the method, then one line per field.
  if (size < 6) return 0;
  uint64_t seconds = 0;
  std::memcpy(&seconds, data, 5);
  std::string_view method = kMethods[data[5] % 4];
  std::string_view rest(reinterpret_cast<const char*>(data) + 6, size - 6);

  http::request r;
  r.Method = std::string(method);
  r.Path = "/file";
  for (std::string_view field : kFields) {
    if (rest.empty()) break;
    std::size_t nl = rest.find('\n');
    std::string_view value = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (value == "-") continue;  // leaves the field out
    checkDate(value);
    r.Header.add(std::string(field), std::string(value));
  }

  fileserver::modTime mtime;
  mtime.ts.tv_sec = static_cast<std::time_t>(seconds);
  fixture::responseRecorder w;
  fileserver::preconditionOutcome out = fileserver::checkPreconditions(w, r, mtime);
  bool get_or_head = method == "GET" || method == "HEAD";
  if (out.answered) {
    if (!w.wroteHeader() || (w.status() != 304 && w.status() != 412)) std::abort();
    if (w.status() == 304 && !get_or_head) std::abort();
    if (!w.body.empty() && w.status() == 304) std::abort();
  } else {
    if (w.wroteHeader()) std::abort();
    if (!out.range.empty() && out.range != r.Header.value("Range")) std::abort();
  }
  if (fileserver::notModifiedSince(r, mtime) && !get_or_head) std::abort();
  return 0;
}
