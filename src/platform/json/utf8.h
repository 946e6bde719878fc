// UTF-8 sequence checks shared by the JSON reader and writer. Both count bad input
// byte by byte: each byte that does not start a valid sequence is one error of its
// own, so "\xe2\x82a" holds two bad bytes, not one.
#pragma once

#include <cstddef>

namespace bugdrop::json::detail {

// Yields the length (2 to 4) of the valid multi-byte UTF-8 sequence at p (n bytes
// available, p[0] >= 0x80), or 0 when p[0] does not start one: a stray continuation
// byte, an overlong form, a surrogate (U+D800..U+DFFF), a value above U+10FFFF or a
// sequence cut short.
inline std::size_t multiByteLength(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace bugdrop::json::detail
