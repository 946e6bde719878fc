// Quoted-printable decoding (RFC 2045 §6.7) as a reader, for parts that declare
// "Content-Transfer-Encoding: quoted-printable".
#pragma once

#include <memory>
#include <string>

#include "platform/core/io.h"

namespace bugdrop::quotedprintable {

// Decodes what it reads from in (which must outlive it). "=XY" becomes the byte 0xXY
// (hex digits in either case), "=" at a line end is a soft line break, and blanks
// before a line end are dropped; line ends themselves ("\r\n" or "\n") pass through.
// Like most mail readers it is lenient: an "=" not followed by two hex digits or a
// line end passes through as it is, and bytes from 0x80 up are taken unescaped. A
// control character other than tab, CR and LF is a read error, as is a trailing
// run of blanks longer than 64 KiB (no encoder writes one; holding it would make
// memory unbounded). Errors of in are passed on.
class qpReader final : public io::reader {
 public:
  explicit qpReader(io::reader& in);
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;

 private:
  enum class state { text, equals, equalsHex, equalsBlank };
  Status decode(std::string_view input);
  Status decodeByte(char c);
  void finish();

  io::reader& in_;
  state state_ = state::text;
  char hex_ = 0;        // first digit after "=" in state equalsHex
  std::string blanks_;  // blanks seen but not yet known to be inside a line
  std::string out_;     // decoded bytes not yet handed out
  std::size_t out_pos_ = 0;
  std::unique_ptr<char[]> block_;
  bool ended_ = false;
  Status error_;
};

}  // namespace bugdrop::quotedprintable
