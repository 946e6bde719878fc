// Authorization header parser: never crashes, and whatever it accepts re-encodes to
// credentials that parse the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/basic_auth.h"
#include "platform/crypto/constant_time.h"

namespace {

// Packs three input bytes at a time into a 24-bit group and emits four 6-bit digits. A short last
// group is padded: "a:" gives n = 0x613A00 and comes out as "YTo=".
std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps bytes from 0x80 up from sign-extending into the bits above their own.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto got = bugdrop::start::parseBasicAuth(header);
  // Refusing the header is a valid outcome; only accepted credentials are checked further.
  if (!got) return 0;
  // A colon in the user would make the rejoined "user:pass" below ambiguous; the password may hold
  // colons.
  if (got->user.find(':') != std::string::npos) std::abort();
  auto again = bugdrop::start::parseBasicAuth("Basic " + encodeBase64(got->user + ":" + got->pass));
  if (!again || again->user != got->user || again->pass != got->pass) std::abort();
  // The passwords are known to be equal here, so a false result means the comparison itself is
  // broken.
  if (!bugdrop::crypto::constantTimeEqual(got->pass, again->pass)) std::abort();
  return 0;
}
