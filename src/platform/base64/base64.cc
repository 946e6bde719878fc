/*
 * Converts between bytes and padded text through one alphabet: the encoder indexes it directly,
 * the decoder uses a reverse table built from it at compile time. Both work on 24-bit numbers,
 * three bytes on one side and four 6-bit values on the other. The decoder gives up at the first
 * character it cannot accept, so a caller gets the whole result or none.
 */
#include "platform/base64/base64.h"

#include <array>
#include <cstdint>

namespace bugdrop::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the alphabet; -1 marks bytes outside it.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left; the missing low bits stay zero. "f" (0x66) gives indexes 25 and 32,
  // so "Zg==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group. Any other "=" reaches the table lookup below, finds
    // -1 and is refused, as in "Zg=A".
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t quantum = 0;
    for (int j = 0; j < 4; ++j) {
      int8_t v = 0;
      if (j < 4 - pad) {
        v = kValues[static_cast<unsigned char>(text[i + j])];
        if (v < 0) return std::nullopt;
      }
      quantum = quantum << 6 | static_cast<uint32_t>(v);
    }
    // The number has at most 24 bits, so this shift leaves one byte without a mask.
    out.push_back(static_cast<char>(quantum >> 16));
    if (pad < 2) out.push_back(static_cast<char>(quantum >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(quantum & 0xff));
  }
  return out;
}

}  // namespace bugdrop::base64
