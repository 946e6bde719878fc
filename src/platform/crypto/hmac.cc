/*
 * Computes the MAC into a stack buffer and spells it out as hex digits, high half of each byte
 * first.
 */
#include "platform/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace bugdrop::crypto {

std::string hmacSHA256Hex(std::string_view key, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &size) == nullptr) {
    // A failed computation gives an empty string, so callers can tell it from a MAC.
    return {};
  }
  std::string out;
  // SHA-256's 32 bytes become 64 digits.
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

}  // namespace bugdrop::crypto
