#include "platform/smtp/encoding.h"

#include <algorithm>
#include <cstdint>

#include "platform/base64/base64.h"
#include "platform/core/strings.h"

namespace bugdrop::smtp {
namespace {

// RFC 2045 6.7 rule 5: encoded lines are at most 76 characters, the soft break's "="
// included.
constexpr std::size_t kQpLineMax = 76;
constexpr std::size_t kEncodedWordMax = 75;  // RFC 2047 section 2
constexpr std::size_t kHeaderLineMax = 76;   // RFC 2047 section 2, lines holding encoded words

// An encoded byte of quoted-printable and of RFC 2047 "Q" words: "=XX".
void appendEncoded(std::string& out, unsigned char b) {
  out.push_back('=');
  appendHex(out, b, hexCase::upper);
}

class qpWriter {
 public:
  std::string out;

  void literal(char c) {
    if (line_.size() + 1 > kQpLineMax - 1) softBreak();
    line_.push_back(c);
  }
  void encoded(unsigned char b) {
    if (line_.size() + 3 > kQpLineMax - 1) softBreak();
    appendEncoded(line_, b);
  }
  void hardBreak() {
    encodeTrailingBlank();
    out += line_;
    out += "\r\n";
    line_.clear();
  }
  void finish() {
    encodeTrailingBlank();
    out += line_;
    line_.clear();
  }

 private:
  // Rule 3: a blank at the end of an encoded line would be lost in transport.
  void encodeTrailingBlank() {
    if (line_.empty()) return;
    char last = line_.back();
    if (last != ' ' && last != '\t') return;
    line_.pop_back();
    if (line_.size() + 3 > kQpLineMax - 1) softBreak();
    appendEncoded(line_, static_cast<unsigned char>(last));
  }
  void softBreak() {
    out += line_;
    out += "=\r\n";
    line_.clear();
  }

  std::string line_;
};

bool qLiteral(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

}  // namespace

std::string quotedPrintable(std::string_view text) {
  qpWriter w;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      w.hardBreak();
    } else if (c == '\n') {
      w.hardBreak();
    } else if ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t') {
      w.literal(static_cast<char>(c));
    } else {
      w.encoded(c);
    }
  }
  w.finish();
  return std::move(w.out);
}

std::string base64Lines(std::string_view bytes) {
  constexpr std::size_t kInputPerLine = 57;
  std::string out;
  out.reserve((bytes.size() + kInputPerLine - 1) / kInputPerLine * 78);
  for (std::size_t i = 0; i < bytes.size(); i += kInputPerLine) {
    out += base64::encode(bytes.substr(i, kInputPerLine));
    out += "\r\n";
  }
  return out;
}

bool needsEncoding(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

std::string qEncodeWords(std::string_view text, std::size_t first_line_used) {
  static constexpr std::string_view kOpen = "=?UTF-8?q?";
  static constexpr std::string_view kClose = "?=";
  std::string out;
  std::string word;
  // Room for the encoded text of the current word: the word itself is limited to 75
  // characters and its line to 76 (the first line shares it with the header name).
  auto room = [&](bool first) {
    std::size_t line_room = first ? kHeaderLineMax - std::min(first_line_used, kHeaderLineMax - 20)
                                  : kHeaderLineMax - 1;
    return std::min(kEncodedWordMax, line_room) - kOpen.size() - kClose.size();
  };
  bool first = true;
  auto flush = [&] {
    if (!first) out += "\r\n ";
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
    first = false;
  };
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    // A character stays within one encoded word; a byte that starts none is a piece
    // of its own.
    std::size_t n = std::max<std::size_t>(1, utf8SequenceLength(text, i));
    piece.clear();
    for (std::size_t k = 0; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (c == ' ') {
        piece.push_back('_');
      } else if (qLiteral(c)) {
        piece.push_back(static_cast<char>(c));
      } else {
        appendEncoded(piece, c);
      }
    }
    if (!word.empty() && word.size() + piece.size() > room(first)) flush();
    word += piece;
    i += n;
  }
  if (!word.empty() || first) flush();
  return out;
}

}  // namespace bugdrop::smtp
