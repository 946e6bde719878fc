#include "main/basic_auth.h"

#include <utility>

#include "platform/base64/base64.h"
#include "platform/crypto/constant_time.h"

namespace bugdrop::start {

std::optional<basicCredentials> parseBasicAuth(std::string_view header_value) {
  constexpr std::string_view kScheme = "Basic ";
  if (header_value.size() < kScheme.size() ||
      !http::equalFold(header_value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  auto decoded = base64::decode(header_value.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return basicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

http::handler basicAuth(http::handler h, std::string user, std::string pass, std::string realm) {
  std::string challenge = "Basic realm=\"" + realm + "\"";
  return [h = std::move(h), user = std::move(user), pass = std::move(pass),
          challenge = std::move(challenge)](http::responseWriter& w, http::request& r) {
    auto given = parseBasicAuth(r.Header.value("Authorization"));
    // Both are compared whatever the first gives, so a wrong user name costs as much
    // as a wrong password and the time tells nothing about which was wrong.
    const basicCredentials none;
    const basicCredentials& tried = given ? *given : none;
    const bool user_ok = crypto::constantTimeEqual(tried.user, user);
    const bool pass_ok = crypto::constantTimeEqual(tried.pass, pass);
    if (given && user_ok && pass_ok) {
      h(w, r);
      return;
    }
    w.header().set("WWW-Authenticate", challenge);
    w.writeHeader(401);
    (void)w.write("Unauthorised.\n");
  };
}

}  // namespace bugdrop::start
