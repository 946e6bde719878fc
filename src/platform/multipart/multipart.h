// A streaming multipart reader (RFC 2046 §5.1, as used by RFC 7578 forms): the parts
// of a body come one after another, each a reader of its own content, while memory
// stays bounded by one read block and the part's headers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/io.h"

namespace bugdrop::multipart {

// A part's header fields in order; names compare without regard to ASCII case.
struct partHeader {
  std::string name;
  std::string value;
};

class reader;

// The part the reader is at: its headers, and its content as a stream. It stays
// valid until the reader's next nextPart() call.
class part final : public io::reader {
 public:
  // Yields the first value of the header field name, "" when absent.
  std::string_view header(std::string_view name) const;
  const std::vector<partHeader>& headers() const { return headers_; }

  // Yields content bytes up to the boundary that ends the part, 0 at that boundary.
  // A body that ends before the boundary is the error "multipart: unexpected EOF";
  // errors of the body are passed on.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;
  // Reads and discards what is left of the content; yields the first read error.
  [[nodiscard]] Status close();

 private:
  friend class multipart::reader;
  explicit part(multipart::reader& owner) : owner_(owner) {}
  multipart::reader& owner_;
  std::vector<partHeader> headers_;
};

class reader {
 public:
  // Reads the body from body (which must outlive the reader); boundary must not be
  // empty (newReader checks that).
  reader(io::reader& body, std::string boundary);
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Moves on to the next part, skipping the preamble before the first one and
  // discarding the rest of the current one. Yields the part, or nullptr once the
  // closing boundary ("--BOUNDARY--") has been read; nothing after it is read from
  // the body. Fails when the body ends before the closing boundary ("multipart:
  // unexpected EOF"), on a boundary line with more than blanks after the boundary,
  // on a broken header line, on headers of one part over kMaxHeaderBytes, and with
  // the body's own errors. After a failure every call yields the same error.
  [[nodiscard]] Result<part*> nextPart();

  // The limit on the header block of one part, line ends included.
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

 private:
  friend class part;
  enum class where { preamble, inContent, atDelimiter, finished };

  Result<bool> fill();
  Result<bool> ensure(std::size_t n);
  int decide(std::string_view avail, std::size_t at, std::size_t prefix_len) const;
  Result<std::size_t> readContent(std::span<char> buffer);
  Status skipPreamble();
  // Right after a boundary: consumes "--" and marks the body finished when the
  // boundary is the closing one.
  Result<bool> closesBody();
  Status readBoundaryLine();
  Status readHeaders();
  Result<std::string> readHeaderLine(std::size_t& budget);
  Error broken(Error e);

  io::reader& body_;
  std::string boundary_;   // "--" + boundary
  std::string delimiter_;  // line end + "--" + boundary, fixed by the first boundary line
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t pos_ = 0;  // unread bytes are [pos_, end_)
  std::size_t end_ = 0;
  std::size_t safe_end_ = 0;  // [pos_, safe_end_) is known to be content
  bool body_ended_ = false;
  bool content_started_ = false;  // some content of the current part was handed out
  where where_ = where::preamble;
  Status error_;
  part part_;
};

// Makes a reader for a body whose Content-Type is content_type. Fails when the value
// does not parse as a media type, with "no multipart boundary param in Content-Type"
// when it has no boundary parameter, and with "multipart: empty boundary".
[[nodiscard]] Result<std::unique_ptr<reader>> newReader(io::reader& body,
                                                        std::string_view content_type);

}  // namespace bugdrop::multipart
