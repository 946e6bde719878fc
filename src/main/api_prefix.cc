#include "main/api_prefix.h"

#include "platform/url/host_port.h"

namespace bugdrop::start {

Result<std::string> apiPrefix(std::string_view api_prefix, std::string_view bind_addr) {
  if (!api_prefix.empty()) {
    std::size_t end = api_prefix.find_last_not_of('/');
    return std::string(end == std::string_view::npos ? std::string_view{}
                                                     : api_prefix.substr(0, end + 1));
  }
  auto hp = url::splitHostPort(bind_addr);
  if (!hp) return fail(hp.error());
  return "http://" + std::string(kLoopbackHost) + ":" + hp->port + "/api";
}

}  // namespace bugdrop::start
