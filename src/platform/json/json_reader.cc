#include "platform/json/json_reader.h"

// The SSE2 scans are what release builds run, so sanitized builds and the fuzz
// target run them too; readFirstValue gives them the padding they read into.
#if defined(__x86_64__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/core/strings.h"

namespace bugdrop::json {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isHex(char c) { return hexValue(c) >= 0; }

// Yields the code unit of the \uXXXX escape at doc[i] ('\\'), or -1 if there is none.
long escapeAt(const std::string& doc, std::size_t i) {
  if (i + 6 > doc.size() || doc[i] != '\\' || doc[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int v = hexValue(doc[k]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// Every byte that is not valid UTF-8, and every \u escape of an unpaired surrogate,
// is read as U+FFFD, so a client's broken text still arrives; RapidJSON would pass
// the former through and refuse the latter. The escapes are rewritten in place (same length); bad
// bytes make the document grow, so the copy happens only when there are any.
void mendDocument(std::string& doc) {
  const std::size_t n = doc.size();
  auto* p = reinterpret_cast<unsigned char*>(doc.data());
  bool in_string = false;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8SequenceLength(doc, i);
      if (len == 0) {
        ++bad;
        len = 1;
      }
      i += len;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\' && in_string) {
      long unit = escapeAt(doc, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long next = escapeAt(doc, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) std::memcpy(p + i + 2, "fffd", 4);
      // Skipping the escaped character keeps \" from ending the string.
      i += unit >= 0 ? 6 : 2;
      continue;
    }
    ++i;
  }
  if (bad == 0) return;
  std::string mended;
  mended.reserve(n + 2 * bad + kInputPadding);
  std::size_t run = 0;
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8SequenceLength(doc, i);
    if (len) {
      i += len;
      continue;
    }
    mended.append(doc, run, i - run);
    mended.append("\xEF\xBF\xBD");
    run = ++i;
  }
  mended.append(doc, run, n - run);
  doc = std::move(mended);
}

// The offending byte of a syntax error in single quotes: printable ASCII as itself,
// C escapes for the usual controls ("'\n'"), \xHH for the other ASCII controls,
// a byte from 0x80 as the Latin-1 character of that number, or \u00HH where that
// character does not print.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  char buf[16];
  if (c >= 0x20 && c < 0x7F) {
    buf[0] = '\'', buf[1] = static_cast<char>(c), buf[2] = '\'', buf[3] = 0;
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c >= 0xA1 && c != 0xAD) {
    buf[0] = '\'', buf[1] = static_cast<char>(0xC0 | (c >> 6)),
    buf[2] = static_cast<char>(0x80 | (c & 0x3F)), buf[3] = '\'', buf[4] = 0;
  } else {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  }
  return buf;
}

// Forwards RapidJSON's events and enforces the nesting limit, which also bounds
// the parser's own stack on input such as 50 MB of "[".
struct adapter {
  handler& h;
  int depth = 0;
  bool too_deep = false;

  bool open() {
    if (++depth > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool Null() { return h.null(), true; }
  bool Bool(bool b) { return h.boolean(b), true; }
  // Only reached without kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return h.number(std::string_view(s, n)), true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return h.string(std::string_view(s, n)), true;
  }
  bool StartObject() { return open() && (h.startObject(), true); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    return h.key(std::string_view(s, n)), true;
  }
  bool EndObject(rapidjson::SizeType) { return --depth, h.endObject(), true; }
  bool StartArray() { return open() && (h.startArray(), true); }
  bool EndArray(rapidjson::SizeType) { return --depth, h.endArray(), true; }
};

// Builds the text of a syntax error at offset of the (mended) document: the
// character found, what the reader was looking for there, and the offset.
Error syntaxError(const std::string& doc, rapidjson::ParseErrorCode code, std::size_t offset,
                  bool too_deep) {
  const std::size_t n = doc.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(doc[i]); };
  if (offset >= n && !too_deep) {
    return Error{code == rapidjson::kParseErrorDocumentEmpty ? "EOF" : "unexpected EOF", {}};
  }
  std::string context;
  switch (code) {
    case rapidjson::kParseErrorTermination:
      context = "exceeded max depth";
      break;
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid: {
      if (offset > 0 && at(offset - 1) == '-') {
        context = "in numeric literal";
        break;
      }
      // A literal cut short by a wrong letter ("trux") is reported at that letter.
      std::size_t start = offset;
      while (start > 0 && std::isalpha(at(start - 1))) --start;
      std::string_view prefix(doc.data() + start, offset - start);
      context = "looking for beginning of value";
      for (std::string_view word : {"true", "false", "null"}) {
        if (!prefix.empty() && prefix.size() < word.size() && word.starts_with(prefix)) {
          context = std::string("in literal ") + std::string(word) + " (expecting '" +
                    word[prefix.size()] + "')";
        }
      }
      break;
    }
    case rapidjson::kParseErrorObjectMissName:
      context = "looking for beginning of object key string";
      break;
    case rapidjson::kParseErrorObjectMissColon:
      context = "after object key";
      break;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      context = "after object key:value pair";
      break;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      context = "after array element";
      break;
    case rapidjson::kParseErrorNumberMissFraction:
      context = "after decimal point in numeric literal";
      break;
    case rapidjson::kParseErrorNumberMissExponent:
      context = "in exponent of numeric literal";
      break;
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: {
      // RapidJSON reports the backslash; we name the first character that is not hex.
      std::size_t i = offset + 2;
      while (i < n && i < offset + 6 && isHex(doc[i])) ++i;
      if (i >= n) return Error{"unexpected EOF", {}};
      offset = i;
      context = "in \\u hexadecimal character escape";
      break;
    }
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (at(offset) == '\\') {
        if (++offset >= n) return Error{"unexpected EOF", {}};
        context = "in string escape code";
      } else {
        context = "in string literal";  // a raw control character
      }
      break;
    case rapidjson::kParseErrorStringMissQuotationMark:
      context = "in string literal";  // a NUL byte before the end of the document
      break;
    default:
      context = "in JSON value";
      break;
  }
  std::string text = "invalid character " + quoteChar(at(offset)) + " " + context + " at offset " +
                     std::to_string(offset);
  return Error{std::move(text), {}};
}

}  // namespace

Status readFirstValue(std::string& document, handler& h) {
  mendDocument(document);
  // The SIMD scans load aligned 16-byte blocks, so the block that holds the
  // terminating NUL may reach up to 15 bytes past it; those bytes must belong to the
  // allocation. Callers that size their buffer with kInputPadding avoid this copy.
  if (document.capacity() < document.size() + kInputPadding) {
    document.reserve(document.size() + kInputPadding);
  }
  // The in-situ stream stops at the terminating NUL that std::string keeps after its
  // last byte; a NUL inside the document is reported as the byte it is.
  rapidjson::InsituStringStream stream(document.data());
  rapidjson::Reader reader;
  adapter a{h};
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, a);
  if (!result) return fail(syntaxError(document, result.Code(), result.Offset(), a.too_deep));
  return {};
}

}  // namespace bugdrop::json
