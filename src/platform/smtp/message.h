// The outgoing e-mail and its MIME form: a plain-text message (quoted-printable) or,
// with attached files, multipart/mixed with base64 parts, written as a stream so that
// attached files go out block by block from disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::smtp {

struct attachment {
  std::string Filename;
  std::string ContentType;  // "" stands for application/octet-stream
  std::string Path;         // read when the message is written
  uint64_t Size = 0;        // the file's size when it was attached
};

struct message {
  std::string From;             // one RFC 5322 address, display name allowed
  std::vector<std::string> To;  // each one RFC 5322 address
  std::string Subject;          // UTF-8
  std::string Text;             // UTF-8, line feeds as line ends
  std::vector<attachment> Attachments;
};

// Appends the regular file at path to m.Attachments under its base name, with the
// content type of its extension and its present size; its bytes are read only when the
// message is written. Fails with the file system's error (or "open PATH: not a regular
// file"), leaving m unchanged.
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

// Receives the message in blocks of up to about 64 KiB; a failure ends the writing.
using messageSink = std::function<Status(std::string_view block)>;

// Writes the whole message, headers and body, with CR LF line ends, to sink: headers
// and the text part first, then each attachment read from its file in blocks and
// base64-encoded on the way, so memory stays a few blocks whatever the files' sizes.
// A file is sent as it is while it is read: one that cannot be opened any more is left
// out, one that fails to read or whose size differs from its size when attached ends
// its part with the bytes read, each with a log line; the MIME structure stays whole.
// Fails with the address parser's error when From or an entry of To is not an address
// (before anything is written), or with the sink's first failure.
[[nodiscard]] Status writeMessage(const message& m, const envelopeStamp& stamp,
                                  const messageSink& sink);

// Yields what writeMessage writes, as one string.
[[nodiscard]] Result<std::string> compose(const message& m, const envelopeStamp& stamp);

}  // namespace bugdrop::smtp
