/*
 * Splits an address at its last colon into host and port, and joins the two again. Splitting
 * strips the brackets of an IPv6 literal and joining puts them back, so the host travels between
 * the two without them.
 */
#include "platform/url/host_port.h"

namespace bugdrop::url {

Result<hostPort> splitHostPort(std::string_view address) {
  auto addrError = [&](std::string_view why) {
    std::string text;
    if (!address.empty()) text.append("address ").append(address).append(": ");
    text.append(why);
    return fail(std::move(text));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  std::size_t colon = address.rfind(':');
  // An empty address ends here too, so address[0] below exists.
  if (colon == std::string_view::npos) return addrError(kMissingPort);

  hostPort out;
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addrError("missing ']' in address");
    if (end + 1 == address.size()) return addrError(kMissingPort);
    // The colon right after ']' must be the last one. In "[::1]:80:90" the ']' is at 4 and the
    // last colon at 8, so there are too many; in "[::1]x:80" no colon follows the bracket.
    if (end + 1 != colon) {
      return addrError(address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(address.substr(1, end - 1));
    open_from = 1;
    close_from = end + 1;
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return addrError(kTooManyColons);
  }
  // Both searches skip the brackets already matched and run to the end of address, so a stray
  // bracket in the port fails as well.
  if (address.find('[', open_from) != std::string_view::npos) {
    return addrError("unexpected '[' in address");
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return addrError("unexpected ']' in address");
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // host must come without brackets: "::1" gives "[::1]:80", while "[::1]" would be bracketed
  // twice.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace bugdrop::url
