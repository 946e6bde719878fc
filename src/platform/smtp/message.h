// The outgoing e-mail and its MIME form: a plain-text message (quoted-printable) or,
// with attached files, multipart/mixed with base64 parts.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::smtp {

struct attachment {
  std::string Filename;
  std::string ContentType;  // "" stands for application/octet-stream
  std::string Content;
};

struct message {
  std::string From;             // one RFC 5322 address, display name allowed
  std::vector<std::string> To;  // each one RFC 5322 address
  std::string Subject;          // UTF-8
  std::string Text;             // UTF-8, line feeds as line ends
  std::vector<attachment> Attachments;
};

// Reads the file at path whole and appends it to m.Attachments under its base name,
// with the content type of its extension. Fails with the file system's error, leaving
// m unchanged.
[[nodiscard]] Status attachFile(message& m, const std::string& path);

// The values that differ between two compositions of the same message.
struct envelopeStamp {
  std::string Date;       // RFC 5322 date-time
  std::string MessageId;  // with its angle brackets
  std::string Boundary;   // used only with attachments
};

// Yields a fresh stamp: the local time, "<nanoseconds.pid.random@hostname>" and 60
// random lower-case hex digits, randomness from the kernel's cryptographic source.
envelopeStamp newStamp();

// Yields the whole message, headers and body, with CR LF line ends. Fails with the
// address parser's error when From or an entry of To is not an address.
[[nodiscard]] Result<std::string> compose(const message& m, const envelopeStamp& stamp);

}  // namespace bugdrop::smtp
