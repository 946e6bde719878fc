#include "platform/httpclient/http_client.h"

namespace bugdrop::httpclient {

// Placeholder until the libcurl transport lands.
struct httpClient::state {};
httpClient::httpClient(clientOptions) : state_(std::make_unique<state>()) {}
httpClient::~httpClient() = default;
Result<clientResponse> httpClient::send(const clientRequest& request) const {
  return fail(request.method + " " + request.url + ": not available");
}
std::string clientResponse::header(std::string_view) const { return {}; }

}  // namespace bugdrop::httpclient
