#include "platform/multipart/multipart.h"

#include <algorithm>
#include <cstring>

#include "platform/core/strings.h"
#include "platform/mediatype/media_type.h"

namespace bugdrop::multipart {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from >= haystack.size()) return std::string_view::npos;
  const void* hit =
      memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (!hit) return std::string_view::npos;
  return static_cast<const char*>(hit) - haystack.data();
}

bool isFieldNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

Error unexpectedEOF() { return Error{"multipart: unexpected EOF", {}}; }

}  // namespace

std::string_view part::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

Result<std::size_t> part::read(std::span<char> buffer) { return owner_.readContent(buffer); }

Status part::close() {
  char scratch[8 * 1024];
  for (;;) {
    auto n = read(scratch);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

reader::reader(io::reader& body, std::string boundary)
    : body_(body),
      boundary_("--" + boundary),
      // Room for a full delimiter plus the two bytes that decide it, twice over, so a
      // fill after compaction always makes progress whatever the boundary's length.
      capacity_(kBlockSize + 2 * (boundary.size() + 8)),
      part_(*this) {
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

reader::~reader() = default;

Error reader::broken(Error e) {
  error_ = std::unexpected(e);
  return e;
}

Result<bool> reader::fill() {
  if (body_ended_) return false;
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
    safe_end_ = safe_end_ > pos_ ? safe_end_ - pos_ : 0;
    end_ -= pos_;
    pos_ = 0;
  }
  auto n = body_.read(std::span<char>(buffer_.get() + end_, capacity_ - end_));
  if (!n) return std::unexpected(broken(n.error()));
  if (*n == 0) {
    body_ended_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

Result<bool> reader::ensure(std::size_t n) {
  while (end_ - pos_ < n) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
  }
  return true;
}

// Whether a delimiter found at offset at of avail (its first prefix_len bytes
// matched) really ends the content: it must be followed by "--" or by blanks and the
// line end (RFC 2046 §5.1.1). Anything else is content that merely looks like a
// boundary. Yields +1 (it ends), -1 (content), 0 (more bytes needed).
int reader::decide(std::string_view avail, std::size_t at, std::size_t prefix_len) const {
  std::size_t after = at + prefix_len;
  if (after >= avail.size()) return body_ended_ ? -1 : 0;
  char c = avail[after];
  if (isBlank(c) || c == '\r' || c == '\n') return +1;
  if (c != '-') return -1;
  if (after + 1 >= avail.size()) return body_ended_ ? -1 : 0;
  return avail[after + 1] == '-' ? +1 : -1;
}

Result<std::size_t> reader::readContent(std::span<char> buffer) {
  if (!error_) return std::unexpected(error_.error());
  if (where_ != where::inContent || buffer.empty()) return 0;
  auto deliver = [&](std::size_t n) -> std::size_t {
    n = std::min(n, buffer.size());
    std::memcpy(buffer.data(), buffer_.get() + pos_, n);
    pos_ += n;
    content_started_ = true;
    return n;
  };
  for (;;) {
    if (safe_end_ > pos_) return deliver(safe_end_ - pos_);
    std::string_view avail(buffer_.get() + pos_, end_ - pos_);
    int verdict = -1;
    if (!content_started_) {
      // Some clients end the headers of an empty part with the boundary right after
      // the blank line, leaving out the line end that belongs to the delimiter.
      if (avail.size() >= boundary_.size()) {
        if (avail.starts_with(boundary_)) verdict = decide(avail, 0, boundary_.size());
      } else if (!body_ended_ && std::string_view(boundary_).starts_with(avail)) {
        verdict = 0;
      }
      if (verdict > 0) {
        where_ = where::atDelimiter;
        return 0;
      }
    }
    bool need_more = verdict == 0;
    if (!need_more) {
      std::size_t from = 0;
      std::size_t safe = std::string_view::npos;
      for (;;) {
        std::size_t at = find(avail, delimiter_, from);
        if (at == std::string_view::npos) break;
        int d = decide(avail, at, delimiter_.size());
        if (d > 0) {
          if (at == 0) {
            where_ = where::atDelimiter;
            return 0;
          }
          safe = at;
          break;
        }
        if (d == 0) {
          safe = at;
          need_more = at == 0;
          break;
        }
        from = at + 1;
      }
      if (safe == std::string_view::npos) {
        // No delimiter: everything is content except a tail that may be the start of
        // one. At the end of the body even that tail is content, and then the part
        // is cut off.
        std::size_t keep = body_ended_ ? 0 : std::min(avail.size(), delimiter_.size() - 1);
        safe = avail.size() - keep;
      }
      if (safe > 0) {
        safe_end_ = pos_ + safe;
        continue;
      }
    }
    if (body_ended_) return std::unexpected(broken(unexpectedEOF()));
    if (auto more = fill(); !more) return std::unexpected(more.error());
  }
}

Status reader::skipPreamble() {
  bool line_start = true;  // the body's first byte starts a line
  for (;;) {
    std::string_view avail(buffer_.get() + pos_, end_ - pos_);
    std::size_t at = std::string_view::npos;
    for (std::size_t from = 0;;) {
      std::size_t hit = find(avail, boundary_, from);
      if (hit == std::string_view::npos) break;
      if (hit == 0 ? line_start : avail[hit - 1] == '\n') {
        at = hit;
        break;
      }
      from = hit + 1;
    }
    if (at == std::string_view::npos) {
      if (body_ended_) return fail("multipart: unexpected EOF before the first boundary");
      std::size_t keep = std::min(avail.size(), boundary_.size());
      std::size_t drop = avail.size() - keep;
      if (drop > 0) {
        line_start = avail[drop - 1] == '\n';
        pos_ += drop;
      }
      if (auto more = fill(); !more) return std::unexpected(more.error());
      continue;
    }

    pos_ += at + boundary_.size();
    auto closing = closesBody();
    if (!closing) return std::unexpected(closing.error());
    if (*closing) return {};
    // Blanks after the boundary are transport padding; consuming them is harmless
    // even if the line turns out not to be a boundary line, since it is preamble.
    for (;;) {
      auto one = ensure(1);
      if (!one) return std::unexpected(one.error());
      if (!*one || !isBlank(buffer_[pos_])) break;
      ++pos_;
    }
    auto two = ensure(2);
    if (!two) return std::unexpected(two.error());
    std::string_view rest(buffer_.get() + pos_, end_ - pos_);
    // The first boundary line decides the line end of the whole body: bodies written
    // with bare LF line ends are common enough from scripts.
    if (rest.starts_with("\r\n")) {
      pos_ += 2;
      delimiter_ = "\r\n" + boundary_;
      return {};
    }
    if (rest.starts_with("\n")) {
      pos_ += 1;
      delimiter_ = "\n" + boundary_;
      return {};
    }
    line_start = false;
  }
}

Result<bool> reader::closesBody() {
  auto have = ensure(2);
  if (!have) return std::unexpected(have.error());
  if (!*have || buffer_[pos_] != '-' || buffer_[pos_ + 1] != '-') return false;
  pos_ += 2;
  where_ = where::finished;
  return true;
}

Status reader::readBoundaryLine() {
  std::string_view avail(buffer_.get() + pos_, end_ - pos_);
  // readContent stopped with the whole delimiter (or the bare boundary) buffered.
  pos_ += avail.starts_with(delimiter_) ? delimiter_.size() : boundary_.size();
  auto closing = closesBody();
  if (!closing) return std::unexpected(closing.error());
  if (*closing) return {};
  for (;;) {
    auto one = ensure(1);
    if (!one) return std::unexpected(one.error());
    if (!*one) return fail(unexpectedEOF());
    char c = buffer_[pos_];
    if (isBlank(c)) {
      ++pos_;
      continue;
    }
    if (c == '\n') {
      ++pos_;
      return {};
    }
    if (c == '\r') {
      auto two = ensure(2);
      if (!two) return std::unexpected(two.error());
      if (!*two) return fail(unexpectedEOF());
      if (buffer_[pos_ + 1] == '\n') {
        pos_ += 2;
        return {};
      }
    }
    return fail("multipart: malformed boundary line");
  }
}

Result<std::string> reader::readHeaderLine(std::size_t& budget) {
  std::string line;
  for (;;) {
    std::string_view avail(buffer_.get() + pos_, end_ - pos_);
    std::size_t nl = avail.find('\n');
    std::size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    if (take > budget) return fail("multipart: part headers too large");
    budget -= take;
    line.append(avail.substr(0, take));
    pos_ += take;
    if (nl != std::string_view::npos) break;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(unexpectedEOF());
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Status reader::readHeaders() {
  part_.headers_.clear();
  std::size_t budget = kMaxHeaderBytes;
  for (;;) {
    auto line = readHeaderLine(budget);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return {};
    std::string_view text = *line;
    if (isBlank(text.front())) {
      // An obsolete folded line (RFC 5322 §3.2.2) continues the previous value.
      if (part_.headers_.empty()) return fail("multipart: malformed part header line");
      auto more = trimBlanks(text);
      auto& value = part_.headers_.back().value;
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(text.begin(), text.begin() + colon, isFieldNameChar)) {
      return fail("multipart: malformed part header line");
    }
    part_.headers_.push_back(partHeader{std::string(text.substr(0, colon)),
                                        std::string(trimBlanks(text.substr(colon + 1)))});
  }
}

Result<part*> reader::nextPart() {
  if (!error_) return std::unexpected(error_.error());
  if (where_ == where::finished) return nullptr;
  Status s;
  if (where_ == where::preamble) {
    s = skipPreamble();
  } else {
    if (where_ == where::inContent) s = part_.close();
    if (s) s = readBoundaryLine();
  }
  if (s && where_ != where::finished) {
    s = readHeaders();
    if (s) {
      where_ = where::inContent;
      content_started_ = false;
      safe_end_ = pos_;
    }
  }
  if (!s) return std::unexpected(broken(s.error()));
  if (where_ == where::finished) return nullptr;
  return &part_;
}

Result<std::unique_ptr<reader>> newReader(io::reader& body, std::string_view content_type) {
  auto media = mediatype::parseMediaType(content_type);
  if (!media) return std::unexpected(media.error());
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return fail("no multipart boundary param in Content-Type");
  if (boundary->second.empty()) return fail("multipart: empty boundary");
  return std::make_unique<reader>(body, boundary->second);
}

}  // namespace bugdrop::multipart
