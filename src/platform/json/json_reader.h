// The JSON reader: the first JSON value of a document, delivered as a stream of
// events to a handler the caller writes, with the document's strings decoded in
// place (no copies of long values). A syntax error names the offending character,
// what was expected there and its offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::json {

// Receives the events of one JSON value in document order. Strings, keys and number
// literals are views into the document that readFirstValue was given; they stay
// valid for as long as that string is neither changed nor destroyed.
class handler {
 public:
  virtual ~handler() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number(std::string_view literal) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void startObject() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void endObject() = 0;
  virtual void startArray() = 0;
  virtual void endArray() = 0;
};

// The deepest nesting of arrays and objects that is read; deeper input is refused
// rather than allowed to grow the parser's stack.
inline constexpr int kMaxDepth = 10000;

// Spare capacity readFirstValue needs after the document's last byte for its SIMD
// scans; a document with less is copied into a larger buffer first.
inline constexpr std::size_t kInputPadding = 16;

// Reads the first JSON value of document and hands its events to h; whatever
// follows that value is not examined. The document is rewritten in place (decoded
// strings, and each byte that is not valid UTF-8 becomes U+FFFD, as do unpaired
// UTF-16 surrogate escapes). Fails with "EOF" when the document holds no value,
// "unexpected EOF" when it ends inside the value, and otherwise with a syntax error
// such as "invalid character 'x' looking for beginning of value at offset 7". After
// a failure h has seen some events of the value; the caller discards its result.
[[nodiscard]] Status readFirstValue(std::string& document, handler& h);

}  // namespace bugdrop::json
