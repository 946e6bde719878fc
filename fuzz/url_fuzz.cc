// The URL parser on arbitrary text: an address with a host that parses is written
// back as one that parses and is written the same way again, its redacted form
// parses with the password shown as xxxxx, and the host helpers never yield more
// than the host holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.h"

using namespace bugdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto u = url::parse(raw);
  if (!u) {
    if (!u.error().text.starts_with("invalid URL ")) std::abort();
    return 0;
  }
  std::string written = u->String();
  // Only addresses with a host, as the configuration holds them, are written back: a
  // relative one whose path starts with "//" reads as a host when written, and an
  // IPv6 zone that holds "]:" and bytes from 0x80 is written percent-escaped, which
  // the host rules refuse.
  if (u->scheme.empty() || u->host.empty() || u->host.find('%') != std::string::npos) return 0;
  auto again = url::parse(written);
  if (!again || again->String() != written) std::abort();
  if (u->user.password_set) {
    auto shown = url::parse(u->redacted());
    if (!shown || shown->user.password != "xxxxx" || shown->user.username != u->user.username) {
      std::abort();
    }
  }
  if (u->hostname().size() > u->host.size() || u->port().size() > u->host.size()) std::abort();
  return 0;
}
