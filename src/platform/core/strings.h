// Small text helpers shared by the parsers and printers of headers, addresses, URLs,
// media types and messages: ASCII case, optional whitespace, UTF-8 sequences, hex
// digits and the quoting of outside text inside our error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bugdrop {

// 'A'..'Z' to 'a'..'z'; every other byte as it is (no locale, no UTF-8 folding).
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// s with 'A'..'Z' lowered, every other byte kept.
std::string toLowerAscii(std::string_view s);

// True when a and b are equal ignoring ASCII case (header names, tokens, host names).
bool equalFold(std::string_view a, std::string_view b);

// True for the optional whitespace between header tokens: a space or a tab.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// s without the spaces and tabs at either end.
std::string_view trimBlanks(std::string_view s);

// Empties s, giving back its room when it has grown past keep: a string kept for reuse
// then holds what a usual use needs, not what its largest one did.
inline void emptyKeeping(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Length (2 to 4) of the valid multi-byte UTF-8 sequence starting at s[i], or 0 when
// s[i] does not start one: an ASCII byte, a stray continuation byte, an overlong form,
// a surrogate (U+D800..U+DFFF), a value above U+10FFFF or a sequence cut short.
// Inline: the JSON reader and writer call it for every non-ASCII byte.
constexpr std::size_t utf8SequenceLength(std::string_view s, std::size_t i = 0) {
  if (i >= s.size()) return 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

enum class hexCase { lower, upper };

// Appends the two hex digits of b.
inline void appendHex(std::string& out, unsigned char b, hexCase letters = hexCase::lower) {
  const char* digits = letters == hexCase::lower ? kLowerHexDigits : kUpperHexDigits;
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

// Every byte of bytes as two hex digits.
std::string hexEncode(std::string_view bytes, hexCase letters = hexCase::lower);

// The value of the hex digit c (either case), -1 when c is not one.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text from outside (a header value, an address, a file name) as it goes into an error
// message: in double quotes; '"' and '\' behind a backslash; \a \b \f \n \r \t \v for
// those control bytes; \xHH for the other control bytes, DEL and every byte that is
// not part of a valid UTF-8 sequence; valid UTF-8 kept as it is.
std::string backslashQuoted(std::string_view s);

}  // namespace bugdrop
