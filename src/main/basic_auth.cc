#include "main/basic_auth.h"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/crypto/constant_time.h"

namespace bugdrop::start {
namespace {

// RFC 4648 section 4 alphabet; -1 marks bytes outside it.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

// Decodes padded standard base64. Padding is mandatory, so the length is a multiple
// of four and "=" may only close the last quantum.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t quantum = 0;
    for (int j = 0; j < 4; ++j) {
      int8_t v = 0;
      if (j < 4 - pad) {
        v = kBase64Values[static_cast<unsigned char>(in[i + j])];
        if (v < 0) return std::nullopt;
      }
      quantum = quantum << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(quantum >> 16));
    if (pad < 2) out.push_back(static_cast<char>(quantum >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(quantum & 0xff));
  }
  return out;
}

}  // namespace

std::optional<basicCredentials> parseBasicAuth(std::string_view header_value) {
  constexpr std::string_view kScheme = "Basic ";
  if (header_value.size() < kScheme.size() ||
      !http::equalFold(header_value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  auto decoded = decodeBase64(header_value.substr(kScheme.size()));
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
