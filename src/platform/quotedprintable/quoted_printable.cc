#include "platform/quotedprintable/quoted_printable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bugdrop::quotedprintable {

namespace {

constexpr std::size_t kBlockSize = 16 * 1024;
constexpr std::size_t kMaxBlanks = 64 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// CR counts as a blank here: "abc \r\n" and "abc\r \r\n" both end in "abc", as a
// line's trailing white space is transport padding (RFC 2045 §6.7 rule 3).
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

qpReader::qpReader(io::reader& in)
    : in_(in), block_(std::make_unique_for_overwrite<char[]>(kBlockSize)) {}

Status qpReader::decodeByte(char c) {
  switch (state_) {
    case state::text:
      if (isBlank(c)) {
        if (blanks_.size() >= kMaxBlanks)
          return fail("quoted-printable: line has too much trailing white space");
        blanks_.push_back(c);
        return {};
      }
      if (c == '\n') {
        // The line end keeps its own form: CRLF when the LF came right after a CR.
        out_.append(!blanks_.empty() && blanks_.back() == '\r' ? "\r\n" : "\n");
        blanks_.clear();
        return {};
      }
      out_.append(blanks_);
      blanks_.clear();
      if (c == '=') {
        state_ = state::equals;
        return {};
      }
      if (auto u = static_cast<unsigned char>(c); (u < 0x20 && c != '\t') || u == 0x7f) {
        char text[64];
        std::snprintf(text, sizeof text, "quoted-printable: invalid unescaped byte 0x%02x in body",
                      u);
        return fail(text);
      }
      out_.push_back(c);
      return {};
    case state::equals:
      if (hexValue(c) >= 0) {
        hex_ = c;
        state_ = state::equalsHex;
        return {};
      }
      if (c == '\n') {
        state_ = state::text;  // soft line break
        return {};
      }
      if (isBlank(c)) {
        blanks_.push_back(c);
        state_ = state::equalsBlank;
        return {};
      }
      out_.push_back('=');
      state_ = state::text;
      return decodeByte(c);
    case state::equalsHex:
      state_ = state::text;
      if (int lo = hexValue(c); lo >= 0) {
        out_.push_back(static_cast<char>(hexValue(hex_) * 16 + lo));
        return {};
      }
      out_.push_back('=');
      if (auto s = decodeByte(hex_); !s) return s;
      return decodeByte(c);
    case state::equalsBlank:
      if (isBlank(c)) {
        if (blanks_.size() >= kMaxBlanks)
          return fail("quoted-printable: line has too much trailing white space");
        blanks_.push_back(c);
        return {};
      }
      state_ = state::text;
      if (c == '\n') {
        // "=" followed by padding and the line end is still a soft line break.
        blanks_.clear();
        return {};
      }
      out_.push_back('=');
      return decodeByte(c);
  }
  return {};
}

Status qpReader::decode(std::string_view input) {
  for (char c : input) {
    if (auto s = decodeByte(c); !s) return s;
  }
  return {};
}

void qpReader::finish() {
  // Trailing blanks of the last line are padding like any other; a lone "=" or "=X"
  // at the very end is kept as text.
  // "=" as the very last byte counts as a soft break.
  if (state_ == state::equalsHex) {
    out_.push_back('=');
    out_.push_back(hex_);
  }
  state_ = state::text;
  blanks_.clear();
}

Result<std::size_t> qpReader::read(std::span<char> buffer) {
  while (out_pos_ == out_.size()) {
    if (!error_) return std::unexpected(error_.error());
    if (ended_) return 0;
    out_.clear();
    out_pos_ = 0;
    auto n = in_.read(std::span<char>(block_.get(), kBlockSize));
    if (!n) {
      error_ = std::unexpected(n.error());
      continue;
    }
    if (*n == 0) {
      finish();
      ended_ = true;
      continue;
    }
    if (auto s = decode(std::string_view(block_.get(), *n)); !s) {
      // Bytes decoded before the bad one are still handed out first.
      error_ = s;
    }
  }
  std::size_t n = std::min(buffer.size(), out_.size() - out_pos_);
  std::memcpy(buffer.data(), out_.data() + out_pos_, n);
  out_pos_ += n;
  return n;
}

}  // namespace bugdrop::quotedprintable
