// An in-memory responseWriter for handler tests: keeps the status, the headers as
// they were when the status was fixed, the body, and whether the handler flushed or
// abandoned the answer.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.h"

namespace bugdrop::fixture {

class responseRecorder final : public http::responseWriter {
 public:
  http::headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
    sent_ = headers_;
  }
  [[nodiscard]] Status write(std::string_view bytes) override {
    writeHeader(200);
    body.append(bytes);
    return {};
  }
  void flush() override {
    writeHeader(200);
    flushed = true;
  }
  bool wroteHeader() const override { return wrote_; }
  void abandon() override { abandoned = true; }

  // The status as a client would see it once the handler has returned (200 when the
  // handler never set one).
  int status() const { return wrote_ ? status_ : 200; }
  // The headers as sent: fixed with the status, or the map as it stands when no
  // status has been set yet.
  const http::headers& sent() const { return wrote_ ? sent_ : headers_; }
  std::string_view sentHeader(std::string_view name) const { return sent().value(name); }

  std::string body;
  bool flushed = false;
  bool abandoned = false;

 private:
  http::headers headers_;
  http::headers sent_;
  int status_ = 200;
  bool wrote_ = false;
};

// A request with the given method, path and header fields.
inline http::request testRequest(
    std::string method, std::string path,
    std::initializer_list<std::pair<std::string, std::string>> fields = {},
    std::string raw_query = "") {
  http::request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RawQuery = std::move(raw_query);
  r.Target = r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  for (const auto& [name, value] : fields) r.Header.add(name, value);
  return r;
}

}  // namespace bugdrop::fixture
