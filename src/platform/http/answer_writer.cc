#include "platform/http/answer_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "platform/core/logger.h"
#include "platform/http/http_date.h"

namespace bugdrop::http {
namespace {

// Answers that end within this many bytes are sent with a Content-Length.
constexpr std::size_t kAnswerBuffer = 2048;
// Small body writes after the header are gathered up to this size before a send.
constexpr std::size_t kSendBuffer = 16 * 1024;
// Room for a chunk's size line and its closing CRLF.
constexpr std::size_t kChunkFraming = 32;

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// The bytes a field name may hold: visible ASCII but the separators.
constexpr auto kNameBytes = [] {
  std::array<bool, 256> table{};
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  for (int c = '!'; c < 0x7f; ++c)
    table[c] = kSeparators.find(static_cast<char>(c)) == kSeparators.npos;
  return table;
}();

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kNameBytes[c]) return false;
  }
  return true;
}

// Appends "name: value\r\n" with each line break in the value made a blank: a break
// there would let it forge further fields or a second answer. Written in place, as
// four appends cost more than the bytes of a usual field.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  // The size given to the lambda may be the room grown to, not the size asked for.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* q = p + at;
    std::memcpy(q, name.data(), name.size());
    q += name.size();
    *q++ = ':';
    *q++ = ' ';
    std::memcpy(q, value.data(), value.size());
    if (std::memchr(q, '\r', value.size()) || std::memchr(q, '\n', value.size())) {
      std::replace_if(
          q, q + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    q += value.size();
    *q++ = '\r';
    *q = '\n';
    return size;
  });
}

// A kept room whose bytes grew past this is given back after the answer: a thread
// keeps what a usual answer needs, not what its largest one did.
constexpr std::size_t kKeptRoom = 8 * 1024;
// The status line and header of a usual answer fit in this.
constexpr std::size_t kHeadRoom = 512;

constexpr std::string_view kNoBodyAllowed = "http: an answer with this status has no body";
constexpr std::string_view kTooLong = "http: body longer than the declared Content-Length";

}  // namespace

// own_ is made before the references to it are bound.
answerWriter::answerWriter(wire& out, requestTraits t, std::stop_source& stop)
    : wire_(out), traits_(t), stop_(stop), header_(own_.fields), out_(own_.out), head_(own_.head) {}

answerWriter::answerWriter(wire& out, requestTraits t, std::stop_source& stop, answerRoom& room)
    : wire_(out), traits_(t), stop_(stop), header_(room.fields), out_(room.out), head_(room.head) {
  header_.clear();
  out_.clear();
}

answerWriter::~answerWriter() {
  emptyKeeping(out_, kKeptRoom);
  emptyKeeping(head_, kKeptRoom);
}

void answerWriter::writeHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  if (auto cl = header_.get("Content-Length")) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && end == cl->data() + cl->size() && v >= 0 && !cl->empty()) {
      declared_ = v;
    } else {
      log::println("http: the answer's Content-Length \"" + std::string(*cl) +
                   "\" is not a length; sent without it");
      header_.remove("Content-Length");
    }
  }
}

Status answerWriter::write(std::string_view bytes) {
  if (!wrote_header_) writeHeader(200);
  if (wire_.failed()) return fail(wire_.failure());
  if (!bodyAllowedForStatus(status_)) return fail(std::string(kNoBodyAllowed));
  if (bytes.empty()) return {};
  if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
    return fail(std::string(kTooLong));
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (!committed_) {
    if (held_ + bytes.size() <= kAnswerBuffer) {
      held_ += bytes.size();
      if (!traits_.head) out_.append(bytes);
      return {};
    }
    held_ += bytes.size();
    if (auto s = commit(false); !s) return s;
  }
  return sendBody(bytes);
}

Status answerWriter::sendFile(int fd, int64_t offset, int64_t count) {
  if (!wrote_header_) writeHeader(200);
  if (wire_.failed()) return fail(wire_.failure());
  if (!bodyAllowedForStatus(status_)) return fail(std::string(kNoBodyAllowed));
  if (count <= 0) return {};
  if (declared_ >= 0 && written_ + count > declared_) return fail(std::string(kTooLong));
  if (traits_.head) {
    // Nothing is sent, as for write(); the file need not even be read.
    written_ += count;
    if (!committed_) held_ += static_cast<std::size_t>(count);
    return {};
  }
  // Chunk framing around a region of unknown outcome would break if the file came
  // up short, and a small region is cheaper copied behind the header in one send.
  if (declared_ < 0 || out_.size() + static_cast<std::size_t>(count) <= kSendBuffer) {
    return responseWriter::sendFile(fd, offset, count);
  }
  if (!committed_) {
    held_ += static_cast<std::size_t>(count);
    if (auto s = commit(false); !s) return s;
  }
  if (!out_.empty()) {
    Status s = wire_.send({out_}, true);
    out_.clear();
    if (!s) return failed(s);
  }
  auto sent = wire_.sendFileRegion(fd, offset, count);
  if (!sent && sent.error().code == std::errc::invalid_argument) {
    // A file system without sendfile support: nothing went out, copy instead.
    return responseWriter::sendFile(fd, offset, count);
  }
  if (!sent) return failed(fail(sent.error()));
  written_ += *sent;
  if (*sent < count) return fail("file ended before the announced length");
  return {};
}

void answerWriter::flush() {
  if (!wrote_header_) writeHeader(200);
  if (!committed_) (void)commit(false);
  (void)sendHeld();
}

answerWriter::ending answerWriter::finish() {
  if (!wrote_header_) writeHeader(200);
  if (abandoned_ && !traits_.head && bodyAllowedForStatus(status_)) {
    // Nothing may name the body's length or end now: a held body goes out chunked
    // (or close-delimited) and without its last chunk.
    if (!committed_) (void)commit(false);
    (void)sendHeld();
    if (declared_ < 0 && !chunked_) return ending::reset;
    return ending::close;
  }
  if (!committed_) {
    (void)commit(true);
  } else if (chunked_) {
    out_.append("0\r\n\r\n");
  }
  (void)sendHeld();
  bool short_body =
      declared_ >= 0 && written_ < declared_ && !traits_.head && bodyAllowedForStatus(status_);
  return close_ || short_body || wire_.failed() ? ending::close : ending::keep;
}

// Puts the status line and the header into out_, ahead of any held body bytes, and
// fixes the framing. done says the handler has finished, so held_ is the whole body.
Status answerWriter::commit(bool done) {
  committed_ = true;
  const bool body_allowed = bodyAllowedForStatus(status_);
  const bool no_body = traits_.head || !body_allowed;
  header_.remove("Transfer-Encoding");
  if (!body_allowed) {
    header_.remove("Content-Length");
    declared_ = -1;
    if (status_ == 304) header_.remove("Content-Type");
  }

  bool has_length = declared_ >= 0;
  std::string length_field;
  if (!has_length && done && body_allowed && (!traits_.head || held_ > 0)) {
    length_field = std::to_string(held_);
    has_length = true;
  }
  if (!has_length && !no_body) {
    if (traits_.http11) {
      chunked_ = true;
    } else {
      close_ = true;  // HTTP/1.0 has no other way to mark the end
    }
  }

  if (traits_.client_close || header_.hasToken("Connection", "close")) close_ = true;
  // Once the answer is out, "100 Continue" can no longer be sent, so a body held
  // back for it never arrives at a known place.
  if (continue_pending_ && continue_pending_()) close_ = true;
  bool keep_10 = false;
  if (!traits_.http11) {
    keep_10 = traits_.http10_keep_alive && has_length && !close_;
    if (!keep_10) close_ = true;
  }

  std::string& head = head_;
  head.clear();
  head.reserve(kHeadRoom);
  head.append("HTTP/1.1 ").append(std::to_string(status_)).push_back(' ');
  std::string_view text = statusText(status_);
  if (text.empty()) {
    head.append("status code ").append(std::to_string(status_));
  } else {
    head.append(text);
  }
  head.append("\r\n");
  for (const auto& f : header_.fields()) {
    if (!validFieldName(f.name)) continue;
    if (close_ && equalFold(f.name, "Connection")) continue;
    appendField(head, f.name, f.value);
  }
  if (!header_.has("Content-Type") && body_allowed && held_ > 0) {
    head.append("Content-Type: text/plain; charset=utf-8\r\n");
  }
  if (!header_.has("Date")) head.append("Date: ").append(currentHTTPDate()).append("\r\n");
  if (!length_field.empty()) head.append("Content-Length: ").append(length_field).append("\r\n");
  if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
  if (close_ && traits_.http11) head.append("Connection: close\r\n");
  if (keep_10) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");

  if (no_body) out_.clear();
  if (chunked_ && !out_.empty()) {
    // The held body moves to head_'s room, the header to out_'s, and the body follows
    // as a chunk.
    out_.swap(head);
    appendChunk(head);
  } else {
    head.append(out_);
    out_.swap(head);
  }
  head.clear();
  if (out_.size() >= kSendBuffer) return sendHeld();
  return {};
}

void answerWriter::appendChunk(std::string_view bytes) {
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  out_.append(size, end).append("\r\n").append(bytes).append("\r\n");
}

Status answerWriter::sendBody(std::string_view bytes) {
  if (traits_.head) return {};
  if (out_.size() + bytes.size() + kChunkFraming <= kSendBuffer) {
    if (chunked_) {
      appendChunk(bytes);
    } else {
      out_.append(bytes);
    }
    return {};
  }
  // Large writes go straight from the caller's memory behind what is held.
  Status s;
  if (chunked_) {
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    s = wire_.send(
        {out_, std::string_view(size, static_cast<std::size_t>(end - size)), bytes, "\r\n"});
  } else {
    s = wire_.send({out_, bytes});
  }
  out_.clear();
  return failed(s);
}

Status answerWriter::sendHeld() {
  if (out_.empty()) return {};
  Status s = wire_.send({out_});
  out_.clear();
  return failed(s);
}

// A failed send means the client is gone: cancel the request's work.
Status answerWriter::failed(Status s) {
  if (!s) stop_.request_stop();
  return s;
}

}  // namespace bugdrop::http
