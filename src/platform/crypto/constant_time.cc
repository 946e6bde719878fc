/*
 * Compares two byte strings through their digests, so the last step covers equally many bytes
 * whatever the inputs' lengths.
 */
#include "platform/crypto/constant_time.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace bugdrop::crypto {
namespace {

struct digest {
  unsigned char bytes[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
};

digest sha256(std::string_view s) {
  digest d;
  // Size 0 marks a failed digest for constantTimeEqual.
  if (EVP_Digest(s.data(), s.size(), d.bytes, &d.size, EVP_sha256(), nullptr) != 1) d.size = 0;
  return d;
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  const digest da = sha256(a);
  const digest db = sha256(b);
  // A digest that could not be computed matches nothing.
  if (da.size == 0 || da.size != db.size) return false;
  // CRYPTO_memcmp does not stop at the first difference.
  return CRYPTO_memcmp(da.bytes, db.bytes, da.size) == 0;
}

}  // namespace bugdrop::crypto
