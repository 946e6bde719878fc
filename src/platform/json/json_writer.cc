#include "platform/json/json_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/core/strings.h"

namespace bugdrop::json {
namespace {

// 0: copied as is; 1: needs an escape; 2: first byte of a multi-byte sequence,
// which must be checked. Everything else takes the bulk path, which is what keeps a
// 50 MB log body cheap to encode.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClasses = makeClasses();

// True when none of the eight bytes of w needs attention: all are ASCII at or above
// 0x20 and none is '"', '\\', '<', '>' or '&'. Bit tricks on whole words let long
// runs of plain text pass eight bytes at a time.
bool plainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  if (w & kHigh) return false;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return !(below_space | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
           hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&')));
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      // Also \b and \f: they go out as \u0008 and \u000c, and <, >, & as \u003c...
      // so that the document can be embedded in HTML unchanged.
      out.append("\\u00");
      appendHex(out, c);
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Room for a few escapes, so typical text does not make the string grow again.
  out.reserve(out.size() + n + n / 16 + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  for (;;) {
    for (uint64_t w; i + 8 <= n && (std::memcpy(&w, p + i, 8), plainWord(w));) i += 8;
    while (i < n && kClasses[p[i]] == 0) ++i;
    if (i >= n) break;
    if (kClasses[p[i]] == 2) {
      std::size_t len = utf8SequenceLength(s, i);
      // U+2028 and U+2029 end a line in JavaScript; written raw they would break a
      // document embedded in a script.
      bool separator = len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (separator) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append("\\ufffd");
        ++i;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    appendEscape(out, p[i]);
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void appendStringArray(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    appendString(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace bugdrop::json
