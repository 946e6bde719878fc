// The answer writer: a handler's answer framed onto a wire.
//
// A body that ended within the first ~2 KiB gets a Content-Length (unless the handler
// set one); a longer one goes chunked for HTTP/1.1 and close-delimited for HTTP/1.0.
// HEAD gets the headers without a body. An unlabelled body is labelled
// "text/plain; charset=utf-8". Small writes after the header are gathered before a
// send; large ones go straight from the caller's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/wire.h"

namespace bugdrop::http {

// How the request wants its answer framed and whether it allows another request.
struct requestTraits {
  bool head = false;
  bool http11 = true;
  bool client_close = false;       // 1.1 "Connection: close", or 1.0 without keep-alive
  bool http10_keep_alive = false;  // 1.0 with "Connection: keep-alive"
};

// What a writer fills while it builds an answer. One who makes writer after writer
// (the server, a thread's answers one at a time) keeps one and hands it to each, so
// that the fields and bytes of a usual answer find their room already there.
struct answerRoom {
  headers fields;
  std::string out;
  std::string head;
};

class answerWriter final : public responseWriter {
 public:
  // stop is cancelled once the wire fails.
  answerWriter(wire& out, requestTraits t, std::stop_source& stop);
  // Builds the answer in room, emptied first; room must outlive the writer.
  answerWriter(wire& out, requestTraits t, std::stop_source& stop, answerRoom& room);
  ~answerWriter() override;
  answerWriter(const answerWriter&) = delete;
  answerWriter& operator=(const answerWriter&) = delete;

  headers& header() override { return header_; }
  void writeHeader(int status) override;
  [[nodiscard]] Status write(std::string_view bytes) override;
  [[nodiscard]] Status sendFile(int fd, int64_t offset, int64_t count) override;
  void flush() override;
  bool wroteHeader() const override { return wrote_header_; }
  void abandon() override { abandoned_ = true; }

  // The client will get no clean end of this request: say so in the answer.
  void mustClose() { close_ = true; }
  // Asked as the header goes out: true while the client holds its body back for a
  // "100 Continue" that can then no longer be sent.
  void onContinuePending(std::function<bool()> pending) { continue_pending_ = std::move(pending); }

  // How the answer ended, once finish() has run.
  enum class ending {
    keep,   // complete; the connection may carry another request
    close,  // complete, or cut short where its framing shows it: close the connection
    reset,  // cut short where only the close would mark its end: reset the connection
  };
  // Completes the answer after the handler.
  ending finish();

 private:
  Status commit(bool done);
  void appendChunk(std::string_view bytes);
  Status sendBody(std::string_view bytes);
  Status sendHeld();
  Status failed(Status s);

  wire& wire_;
  requestTraits traits_;
  std::stop_source& stop_;
  std::function<bool()> continue_pending_;
  answerRoom own_;
  headers& header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool abandoned_ = false;
  int64_t declared_ = -1;  // the handler's own Content-Length, -1 when none
  int64_t written_ = 0;
  std::size_t held_ = 0;  // body bytes written before the header went out
  std::string& out_;      // bytes ready to go on the wire
  std::string& head_;     // the status line and header while commit builds them
};

}  // namespace bugdrop::http
