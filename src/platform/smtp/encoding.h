// The transfer encodings of outgoing mail: quoted-printable (RFC 2045 6.7), base64
// (RFC 2045 6.8) and RFC 2047 "Q" encoded words for header text.
#pragma once

#include <string>
#include <string_view>

namespace bugdrop::smtp {

// Yields text quoted-printable encoded: lines of at most 76 characters with "="
// soft breaks, every line feed (and CR LF, and a lone CR) written as CR LF, "=" and
// bytes outside printable ASCII as "=XX", blanks before a line end encoded. No line
// end is added at the end.
std::string quotedPrintable(std::string_view text);

// Yields bytes in base64 as lines of 76 characters (57 input bytes), each ended by
// CR LF, the last one shorter; "" for no bytes.
std::string base64Lines(std::string_view bytes);

// Tells whether a header text must be encoded: it holds a byte other than printable
// ASCII and tab.
bool needsEncoding(std::string_view text);

// Yields text as RFC 2047 "Q" encoded words in UTF-8, folded with CR LF and a blank
// between words so that no header line exceeds 76 characters; first_line_used is the
// length of what precedes the first word on its line ("Subject: " is 9). Multi-byte
// UTF-8 sequences are never split across words. Only letters, digits and "!*+-/" are
// left literal, so the words are also valid inside a display name.
std::string qEncodeWords(std::string_view text, std::size_t first_line_used);

}  // namespace bugdrop::smtp
