/*
 * Packs each run of up to five bytes into a 40-bit number and reads it back as 5-bit alphabet
 * indexes, highest first.
 */
#include "platform/base32/base32.h"

#include <cstdint>

namespace bugdrop::base32 {

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    std::size_t n = bytes.size() - i < 5 ? bytes.size() - i : 5;
    uint64_t group = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      group <<= 8;
      if (j < n) group |= static_cast<unsigned char>(bytes[i + j]);
    }
    // RFC 4648 §6: a partial group yields ceil(8n/5) characters, the rest "=".
    std::size_t chars = (n * 8 + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      // For "f" (0x66) chars is 2: the indexes are 12 and 24, giving "MY" and six "=".
      out.push_back(k < chars ? kAlphabet[(group >> (35 - 5 * k)) & 31] : '=');
    }
  }
  return out;
}

}  // namespace bugdrop::base32
